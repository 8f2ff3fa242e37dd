/*
 * Holds two ways of reading JSON argument text to strict account. The first test sends valid and
 * broken documents through both arguments_shape and the full JSON parser, and demands the same
 * verdict and the same keys. The second feeds one JsonTextScan a growing text, then uses fresh
 * scans for other cases, since a scan carries state from call to call.
 */
#include "client/streaming/streamed_reply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"

namespace kelvane::client {
namespace {

// The shape check must accept exactly what the JSON reader accepts, and see
// the keys a parsed object would hold.
TEST(ArgumentsShape, AgreesWithTheJsonReader) {
  // Two nearly equal depths, so that a shape check whose nesting limit differs from the reader's
  // around 128 levels gives a different verdict on one of them.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  const std::string inputs[] = {
      R"({"path":"a","start_line":3})",
      R"( {"b":1,"a":2,"b":3} )",
      R"({"pa\u0074h":1,"\ud83d\ude00":2,"\u00e9":3})",
      R"({"a":{"inner":1},"z":[1,{"deep":2}]})",
      R"([1,2,3])",
      R"("text")",
      "42",
      "-0.5e-3",
      "1e400",
      "-1e400",
      "1e-400",
      "123456789012345678901234567890",
      "true",
      "null",
      "",
      "   ",
      "{",
      "{}",
      "[]",
      "{} {}",
      R"({"a":1,})",
      R"([1,])",
      R"({'a':1})",
      R"({"a" 1})",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "tru",
      "nulls",
      R"("a\qb")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\u12")",
      "\"tab\there\"",
      "\"bad \xff byte\"",
      "\"overlong \xc0\xaf\"",
      "\"cut \xe2\x82\"",
      "\"\xef\xbf\xbd\"",
      "\xEF\xBB\xBF{}",
      "{\"a\":1}\n\r\t ",
      "{\"a\":1}\u00A0",
      "// c\n{}",
      deep_ok,
      deep_bad,
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 60));
    std::optional<nlohmann::json> parsed;
    try {
      parsed = json::to_nlohmann(json::parse(input));
    } catch (const Error&) {
    }
    const auto shape = arguments_shape(input);
    // ASSERT ends the test on a mismatch, so the dereferences below run only when both sides hold
    // a value; inputs that both reject are skipped.
    ASSERT_EQ(shape.has_value(), parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(shape->is_object, parsed->is_object());
    std::vector<std::string> keys;
    if (parsed->is_object()) {
      for (const auto& item : parsed->items()) keys.push_back(item.key());
    }
    // nlohmann::json holds keys sorted and once each, so for b, a, b the shape has to report a, b.
    // Nested keys such as "inner" are not listed.
    EXPECT_EQ(shape->keys, keys);
  }
}

TEST(JsonTextScan, ReportsACompleteObjectOnlyWhileTheTextIsOne) {
  JsonTextScan scan;
  std::string text;
  struct Step {
    const char* piece;
    // A brace inside a string must not close the object: after the second piece the string is
    // still open, and the third is an escaped quote followed by the closing one.
    bool complete;
  } steps[] = {
      {" ", false}, {"{\"a\":\"}", false}, {"\\\"\"", false}, {",\"b\":[{}]", false},
      {"}", true},  {" \n", true},         {"x", false},      {"}", false},
  };
  for (const auto& step : steps) {
    text += step.piece;
    SCOPED_TRACE(text);
    const ArgumentsShape* shape = scan.complete_object(text);
    EXPECT_EQ(shape != nullptr, step.complete);
    if (shape) {
      EXPECT_EQ(shape->keys, (std::vector<std::string>{"a", "b"}));
    }
  }
  JsonTextScan array_scan;
  EXPECT_EQ(array_scan.complete_object("[1]"), nullptr);
  // An array is not an object but is a container, so the two answers differ.
  EXPECT_FALSE(array_scan.cannot_be_container("[1]"));
  JsonTextScan invalid;
  EXPECT_EQ(invalid.complete_object("{\"a\" 1}"), nullptr);
  JsonTextScan restarted;
  EXPECT_EQ(restarted.complete_object("{\"a\":1}}"), nullptr);
  EXPECT_NE(restarted.complete_object("{\"a\":1}"), nullptr);  // a shorter text starts the scan over
}

}  // namespace
}  // namespace kelvane::client
