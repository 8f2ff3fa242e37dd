/*
 * Checks the parser that turns JSON text into a Value tree, keeping member order and repeated
 * keys. Failures are ReadError exceptions whose texts end in a line and column, and the tests
 * compare those texts whole. ParseOptions carries two controls tried here: a nesting limit, and an
 * observer that is shown the top level while the text is still being read and can drop members or
 * stop the parse with its own message.
 */
#include "json/parse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvane::json {
namespace {

// Returns the marker "(no error)" on success, so one table can hold accepted and refused texts.
// Only ReadError is caught; another exception type would escape and fail the test.
std::string parse_error_text(std::string_view text, const ParseOptions& options = {}) {
  try {
    parse(text, options);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Parse, KeepsMemberOrderRepeatsAndNumberKinds) {
  Value v = parse(R"({"b":1,"a":-2,"b":2.5,"c":[true,null,"x"],"d":18446744073709551615})");
  ASSERT_TRUE(v.is_object());
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 5u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[0].value.kind(), Kind::UInt);
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[1].value.kind(), Kind::NegInt);
  EXPECT_EQ(o[1].value.as_negint(), -2);
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[2].value.kind(), Kind::Float);
  EXPECT_EQ(o[3].value.as_array().size(), 3u);
  EXPECT_EQ(o[4].value.as_uint(), UINT64_MAX);
  // One past UINT64_MAX no longer fits an integer kind and becomes a Float instead of failing. The
  // same happens below INT64_MIN two lines further on.
  EXPECT_EQ(parse("18446744073709551616").kind(), Kind::Float);
  EXPECT_EQ(parse("-9223372036854775808").as_negint(), INT64_MIN);
  EXPECT_EQ(parse("-9223372036854775809").kind(), Kind::Float);
  EXPECT_EQ(parse(R"("a\u00e9\ud83d\ude00")").as_string(), "a\xC3\xA9\xF0\x9F\x98\x80");
}

// Lines count from 1 and columns count the bytes read so far on the line, so empty text fails at
// column 0 and a newline starts the count again. An unexpected byte is itself counted: in `[1 2]`
// the 2 is the fourth byte, hence column 4. At the end of the text the column is that of the last
// byte, 3 for `[1,`.
TEST(Parse, SyntaxErrorsCarryPositions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":"x)", "EOF while parsing a string at line 1 column 7"},
      {R"({"a":x})", "expected value at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"1 123", "trailing characters at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"/* c */ {}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error_text(c.text), c.error);
  }
  EXPECT_EQ(parse_error_text("{} \t\r\n"), "(no error)");
}

// The non-throwing form answers nothing wherever `parse` throws, and the
// same value wherever it reads one.
TEST(Parse, TheIfValidFormAnswersNothingWhereParseThrows) {
  // The last text is well-formed JSON and fails only because its third bracket goes past the
  // max_depth of 2; the others fail at that setting for their syntax.
  for (const char* text : {"", "[1,", R"({"a":x})", "[1 2]", "\xEF\xBB\xBF{}", "{} x", "[[[1]]]"}) {
    SCOPED_TRACE(text);
    const std::string error = parse_error_text(text, ParseOptions{.max_depth = 2});
    const std::optional<Value> value = parse_if_valid(text, ParseOptions{.max_depth = 2});
    EXPECT_NE(error, "(no error)");
    EXPECT_FALSE(value.has_value());
  }
  const std::optional<Value> value = parse_if_valid(R"({"b":[1,"x"],"a":null})");
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(*value == parse(R"({"b":[1,"x"],"a":null})"));
}

TEST(Parse, NestingLimit) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_EQ(parse_error_text(ok), "(no error)");
  // The limit is inclusive: kMaxDepth open brackets pass, and the next one is refused at its own
  // column, before the closing brackets are looked at.
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(parse_error_text(deep),
            "recursion limit exceeded at line 1 column " + std::to_string(kMaxDepth + 1));
  // A very deep text fails without exhausting the stack.
  EXPECT_EQ(parse_error_text(std::string(1000000, '[')).substr(0, 24), "recursion limit exceeded");
  std::string objects;
  // `<=` opens kMaxDepth + 1 objects and closes none, so the limit must be reported before the end
  // of the text is.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_error_text(objects).substr(0, 24), "recursion limit exceeded");
}

// An empty string from a callback means "accepted"; other text becomes the error message, to which
// the parser adds the position. Setting `drop` keeps the member out of the resulting object.
struct TagObserver : TopLevelObserver {
  std::string on_root(const Value& v) override {
    return v.is_object() || v.is_array() ? std::string() : "invalid type: not a record";
  }
  std::string on_member(Member& m, bool& drop) override {
    if (m.key != "kind") return {};
    drop = true;
    if (!m.value.is_string() || m.value.as_string() != "good") return "bad kind";
    return {};
  }
  std::string on_element(std::size_t index, Value& v) override {
    return index == 0 && !v.is_string() ? "bad tag" : std::string();
  }
};

TEST(Parse, ObserverJudgesTopLevelAsItIsRead) {
  TagObserver obs;
  ParseOptions options;
  options.observer = &obs;
  // The top-level "kind" is dropped, leaving two of three members, while the one nested in "b"
  // stays because the observer sees only the top level.
  Value v = parse(R"({"a":1,"kind":"good","b":{"kind":"inner"}})", options);
  ASSERT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(v.as_object()[1].value.as_object()[0].key, "kind");
  // The fault is reported although the rest of the text is damaged.
  EXPECT_EQ(parse_error_text(R"({"kind":"bad", ###)", options), "bad kind at line 1 column 13");
  EXPECT_EQ(parse_error_text(R"([5, ###)", options), "bad tag at line 1 column 2");
  EXPECT_EQ(parse_error_text(R"("x")", options), "invalid type: not a record at line 1 column 3");
  // The column is the end of the number, 2, and not that of the space after it.
  EXPECT_EQ(parse_error_text("12 ", options), "invalid type: not a record at line 1 column 2");
}

}  // namespace
}  // namespace kelvane::json
