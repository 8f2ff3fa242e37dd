/*
 * Checks the JSON writer against exact expected text: escaped strings, number forms, whole values
 * and the short descriptions made from a value. Tables of input and expected output run through
 * one loop each. Whole values come from parse, so those tests depend on the parser too, and the
 * sorted ones also on the conversion to and from nlohmann::json.
 */
#include "json/write.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/read_error.hpp"

namespace kelvane::json {
namespace {

std::string str(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

// A truncated sequence gives one replacement character per byte, so E2 82 becomes two U+FFFD,
// while 7F and the slash pass unchanged. The literal that starts with a zero byte needs its
// explicit length of 4, or the string would be empty.
TEST(Write, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(str(c.in), c.out);
  }
}

// Plain stretches are copied sixteen or eight bytes at a time: a byte that
// needs escaping or decoding is found at every place of two such stretches,
// with plain text before and after it, and nothing plain is escaped.
TEST(Write, StringEscapesAnywhereInALongText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {" ~\x7f!#[]", " ~\x7f!#[]"},
  };
  for (const auto& c : cases) {
    // Head and tail add up to 39 plain bytes in every round, so only the position moves: before =
    // 17 leaves 22 after it.
    for (std::size_t before = 0; before < 40; ++before) {
      const std::string head(before, 'a');
      const std::string tail(39 - before, 'z');
      SCOPED_TRACE(c.out + " after " + std::to_string(before));
      EXPECT_EQ(str(head + c.in + tail), "\"" + head + c.out + tail + "\"");
    }
  }
}

// Between 1e15 and 1e16 the form changes from plain digits to an exponent; whole numbers in plain
// digits keep a ".0".
TEST(Write, FloatForms) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},
      {0.2, "0.2"},
      {-3.0, "-3.0"},
      {1e30, "1e30"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {123456.0, "123456.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(format_double(c.in), c.out);
  }
  // Widened to double, 0.2f would print as 0.20000000298023224, so the digits must be chosen at
  // float precision.
  std::string out;
  append_float(out, 0.2f);
  EXPECT_EQ(out, "0.2");
  out.clear();
  // JSON has no infinity or NaN, so each is written as null.
  append_double(out, std::numeric_limits<double>::infinity());
  append_double(out, std::nan(""));
  EXPECT_EQ(out, "nullnull");
}

TEST(Write, ValueKeepsOrderAndRepeats) {
  const char* text = R"({"b":1,"a":[null,true,-1,2.5,"x"],"b":{}})";
  std::string out;
  append_value(out, parse(text));
  EXPECT_EQ(out, text);
}

TEST(Write, DataValuesSortKeysAndLaterDuplicateWins) {
  nlohmann::json j = to_nlohmann(parse(R"({"b":1,"a":{"z":1,"y":2},"b":2,"é":"\u0001"})"));
  EXPECT_EQ(dump_compact(j), "{\"a\":{\"y\":2,\"z\":1},\"b\":2,\"\xC3\xA9\":\"\\u0001\"}");
  // By default nlohmann's own dump throws on invalid UTF-8; here the byte FF becomes U+FFFD.
  nlohmann::json bad = std::string("x\xFF");
  EXPECT_EQ(dump_compact(bad), "\"x\xEF\xBF\xBD\"");
  EXPECT_EQ(from_nlohmann(j), parse(R"({"a":{"y":2,"z":1},"b":2,"é":"\u0001"})"));
}

}  // namespace
}  // namespace kelvane::json

namespace kelvane::json {
namespace {

TEST(Describe, RefusedValues) {
  struct Case {
    const char* text;
    const char* d;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"3.0", "floating point `3.0`"},
      {"1e30", "floating point `1e30`"},
      {"1E+30", "floating point `1e30`"},
      {"-1.25e-10", "floating point `-1.25e-10`"},
      {"0.1", "floating point `0.1`"},
      {R"("a\"b\\c\n\t\u0001é")", "string \"a\\\"b\\\\c\\n\\t\\u{1}é\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(parse(c.text)), c.d);
  }
  EXPECT_EQ(format_float(1e-7f), "1e-7");
  EXPECT_EQ(format_float(16777216.0f), "16777216.0");
  EXPECT_EQ(format_float(3.4028235e38f), "3.4028235e38");
  // In float this sum rounds to the same value as 0.3f, unlike the double sum above.
  EXPECT_EQ(format_float(0.1f + 0.2f), "0.3");
}

}  // namespace
}  // namespace kelvane::json
