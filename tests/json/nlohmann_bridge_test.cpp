#include "json/nlohmann_bridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/pretty.hpp"

namespace kj = kelvane::json;

// The out-of-line steps read and write exactly as the library does, so that
// a unit that moves to them changes no byte it writes.
TEST(NlohmannBridge, ParsesAndDumpsAsTheLibrary) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[-0,1.5e30,"\u00e9\u001f"],"b":2})", true},
      {R"([1,{"x":null}])", true},
      {"-0", true},
      {"{\"a\":1} x", false},
      {"\"\xff\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<kj::Data> read = kj::parse_data_if_valid(c.text);
    const nlohmann::json expected = nlohmann::json::parse(c.text, nullptr, false);
    ASSERT_EQ(read.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_THROW((void)kj::parse_data(c.text), nlohmann::json::parse_error);
      // The same fault, in the library's words.
      std::string ours;
      std::string library;
      try {
        (void)kj::parse_data(c.text);
      } catch (const nlohmann::json::parse_error& e) {
        ours = e.what();
      }
      try {
        const nlohmann::json parsed = nlohmann::json::parse(c.text);
        (void)parsed;
      } catch (const nlohmann::json::parse_error& e) {
        library = e.what();
      }
      EXPECT_EQ(ours, library);
      continue;
    }
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(kj::parse_data(c.text), expected);
    EXPECT_EQ(kj::library_dump(**read), expected.dump());
    EXPECT_EQ(kj::library_dump(**read, 2), expected.dump(2));
  }
  EXPECT_THROW((void)kj::library_dump(nlohmann::json("\xff")), nlohmann::json::type_error);
}

// Tool results are the compact text re-laid in the pretty form: for valid
// text and whole numbers that is byte for byte the library's `dump(2)`,
// which results were written with before, and a tool's output that is not
// UTF-8 is written with U+FFFD instead of failing.
TEST(NlohmannBridge, WritesThePrettyFormOfTheLibrarysDump) {
  std::string long_text;
  for (int i = 0; i < 300; ++i)
    long_text += "line " + std::to_string(i) + "\t\"quoted\" \\ caf\u00e9 \u2603\n";
  const nlohmann::json cases[] = {
      nlohmann::json::parse(R"({"details":{"content":"a\nb","lines":[],"none":{},"ok":true},"ok":true,)"
                            R"("summary":"read x","tool":"read_file"})"),
      nlohmann::json::parse(R"([[],{},[1,[2,[3]]],{"a":{"b":{"c":null}}},-7,18446744073709551615,false])"),
      nlohmann::json::parse(
          R"({"ctl":"\u0000\u0001\b\f\r\u001f\u007f","slash":"/","keys with \"quotes\"":1})"),
      nlohmann::json(long_text),
      nlohmann::json::object(),
      nlohmann::json::array(),
      nlohmann::json("plain"),
      nlohmann::json(nullptr),
  };
  for (const nlohmann::json& value : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(kj::pretty_from_compact(kj::dump_compact(value)), value.dump(2));
  }
  EXPECT_EQ(kj::pretty_from_compact(kj::dump_compact(nlohmann::json{{"out", "ok \xff!"}})),
            "{\n  \"out\": \"ok \xEF\xBF\xBD!\"\n}");
}

TEST(NlohmannBridge, ReadsMembersAndElements) {
  const nlohmann::json object = {{"name", "x"}, {"count", 2}, {"list", {"a", 1, "b"}}};
  EXPECT_TRUE(kj::is_object(object));
  EXPECT_FALSE(kj::is_array(object));
  ASSERT_NE(kj::string_member(object, "name"), nullptr);
  EXPECT_EQ(*kj::string_member(object, "name"), "x");
  EXPECT_EQ(kj::string_member(object, "count"), nullptr);  // not a string
  EXPECT_EQ(kj::string_member(object, "missing"), nullptr);
  ASSERT_NE(kj::find_member(object, "count"), nullptr);
  EXPECT_EQ(*kj::find_member(object, "count"), 2);

  const nlohmann::json* list = kj::find_member(object, "list");
  ASSERT_NE(list, nullptr);
  std::vector<std::string> texts;
  for (const nlohmann::json* e : kj::elements_of(*list))
    texts.push_back(kj::string_of(*e) ? *kj::string_of(*e) : "-");
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "-", "b"}));

  // Anything but an object has no members, anything but an array no elements.
  for (const nlohmann::json& other : {nlohmann::json(), nlohmann::json("name"), nlohmann::json::array({1})}) {
    EXPECT_EQ(kj::find_member(other, "name"), nullptr);
    EXPECT_EQ(kj::string_member(other, "name"), nullptr);
  }
  EXPECT_TRUE(kj::elements_of(object).empty());
  EXPECT_TRUE(kj::member_values_of(*list).empty());
  std::vector<std::string> values;
  for (const nlohmann::json* v : kj::member_values_of(object)) values.push_back(v->dump());
  EXPECT_EQ(values, (std::vector<std::string>{"2", R"(["a",1,"b"])", R"("x")"}));  // in key order

  // Only what the library holds as unsigned: "-0" is a signed zero to it.
  EXPECT_EQ(kj::unsigned_of(nlohmann::json::parse("7")), 7u);
  EXPECT_EQ(kj::unsigned_of(nlohmann::json::parse("-0")), std::nullopt);
  EXPECT_EQ(kj::unsigned_of(nlohmann::json::parse("-3")), std::nullopt);
  EXPECT_EQ(kj::unsigned_of(nlohmann::json::parse("7.0")), std::nullopt);
  EXPECT_EQ(kj::unsigned_of(nlohmann::json("7")), std::nullopt);
  EXPECT_TRUE(kj::is_null(nlohmann::json()));
}

TEST(NlohmannBridge, BuffersValuesIntoData) {
  kj::Data d = kj::to_data(kj::Object{{"z", true}, {"a", kj::Value("t")}, {"z", 3}});
  EXPECT_EQ(kj::dump_compact(d), R"({"a":"t","z":3})");
}

TEST(NlohmannBridge, SetsAMemberOfACopy) {
  const nlohmann::json object = {{"status", "running"}, {"id", "w"}};
  EXPECT_EQ(kj::dump_compact(kj::with_member(object, "status", kj::Value("cancelled"))),
            R"({"id":"w","status":"cancelled"})");
  EXPECT_EQ(kj::dump_compact(kj::with_member(object, "added", kj::Value(true))),
            R"({"added":true,"id":"w","status":"running"})");
  EXPECT_EQ(object["status"], "running");  // the original stays
  // Anything but an object comes back as it was.
  for (const nlohmann::json& other : {nlohmann::json(), nlohmann::json("x"), nlohmann::json::array({1})}) {
    EXPECT_EQ(kj::with_member(other, "status", kj::Value("cancelled")), other);
  }
}

TEST(NlohmannBridge, ReadsIntegersAndBooleans) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> integer;
    std::optional<bool> flag;
  };
  const Case cases[] = {
      {"7", 7, std::nullopt},
      {"-7", -7, std::nullopt},
      {"-0", 0, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},  // past 64 signed bits
      {"7.0", std::nullopt, std::nullopt},
      {"true", std::nullopt, true},
      {"false", std::nullopt, false},
      {"\"7\"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const nlohmann::json j = nlohmann::json::parse(c.text);
    EXPECT_EQ(kj::int64_of(j), c.integer);
    EXPECT_EQ(kj::bool_of(j), c.flag);
  }
}
