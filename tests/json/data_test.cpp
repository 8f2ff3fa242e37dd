/*
 * Checks a value type that owns one nlohmann::json and can stand as a field of a record. One test
 * uses it alone, through copies, moves, `take()`, comparison and streaming. The other sends it
 * through read_record and write_record inside Call and compares the exact text written. Call's
 * defaulted equality, which relies on that of Data, then compares the record with the one read
 * back from its own output.
 */
#include "json/data.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "json/record.hpp"

namespace test_data_records {

struct Call {
  std::string id;
  kelvane::json::Data arguments;
  std::optional<kelvane::json::Data> extra;

  bool operator==(const Call&) const = default;
};

}  // namespace test_data_records

template <>
struct kelvane::json::RecordTraits<test_data_records::Call> {
  static constexpr std::string_view name = "Call";
  static constexpr auto fields() {
    using R = test_data_records::Call;
    // Positional input fills the fields in this order: in the array case below "c" goes to id, the
    // list to arguments and true to extra.
    return field_list(field("id", &R::id), field("arguments", &R::arguments), field("extra", &R::extra));
  }
};

namespace kelvane::json {
namespace {

using test_data_records::Call;

TEST(Data, HoldsNullUntilGivenAValueAndCopiesDeeply) {
  Data empty;
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(empty, nlohmann::json());

  Data held = nlohmann::json{{"a", 1}};
  Data copy = held;
  (*copy)["a"] = 2;
  EXPECT_EQ((*held)["a"], 1);
  EXPECT_NE(copy, held);
  copy = held;
  EXPECT_EQ(copy, held);

  Data moved = std::move(copy);
  EXPECT_EQ(moved, held);
  EXPECT_TRUE(copy->is_null());  // NOLINT: a moved-from value holds null
  // `take()` hands out the held json and leaves null behind, as the next check shows.
  EXPECT_EQ(moved.take(), (nlohmann::json{{"a", 1}}));
  EXPECT_TRUE(moved->is_null());

  // Built from braced lists and null as a json is.
  const Data object = {{"path", "a"}, {"n", 1}};
  EXPECT_EQ(object, (nlohmann::json{{"n", 1}, {"path", "a"}}));
  // nlohmann reads a braced list as an object only if its elements are pairs led by a string; 1
  // and "x" are not, so this is an array.
  EXPECT_EQ(Data({1, "x"}), (nlohmann::json::array({1, "x"})));
  EXPECT_EQ(Data(nullptr), Data());

  std::ostringstream text;
  text << held;
  EXPECT_EQ(text.str(), R"({"a":1})");
}

TEST(Data, ReadAndWrittenAsTheValueItHolds) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Objects sorted by key, the later of two equal keys winning.
      {R"({"id":"c","arguments":{"b":1,"a":[1,2],"b":3}})", R"({"id":"c","arguments":{"a":[1,2],"b":3}})"},
      // null is a value of a plain field, an absence of an optional one.
      {R"({"id":"c","arguments":null,"extra":null})", R"({"id":"c","arguments":null})"},
      {R"({"id":"c","arguments":"{\"a\":1}","extra":{"g":{"s":"x"}}})",
       R"({"id":"c","arguments":"{\"a\":1}","extra":{"g":{"s":"x"}}})"},
      {R"(["c",[1,-2,0.5],true])", R"({"id":"c","arguments":[1,-2,0.5],"extra":true})"},
  };
  for (const Case& c : cases) {
    const Call call = read_record<Call>(c.in);
    EXPECT_EQ(write_record(call), c.out) << c.in;
    EXPECT_EQ(read_record<Call>(write_record(call)), call) << c.in;
  }
  EXPECT_EQ(*read_record<Call>(R"({"id":"c","arguments":{"x":1}})").arguments, (nlohmann::json{{"x", 1}}));
  // A plain Data field must be present: null was accepted above, but leaving the key out is an
  // error.
  EXPECT_THROW(read_record<Call>(R"({"id":"c"})"), ReadError);
}

}  // namespace
}  // namespace kelvane::json
