/*
 * Checks records whose kind is named by a tag, held as a member of an object or as the first
 * element of an array. parse_tagged reads text and judges the tag on the way, so its errors carry
 * positions; split_tagged does the same to a parsed Value and gives bare messages. Both take a
 * TagSpec, and parse_tagged returns the index of the matched name with the body left after
 * removing the tag. For a std::variant, TaggedTraits supplies the tag and names, and read_record
 * and write_record do both steps at once.
 */
#include "json/tagged.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>

namespace test_tagged {

struct Circle {
  double radius = 0;
};
struct Square {
  std::string label;
  std::optional<std::uint32_t> side;
};
using Shape = std::variant<Circle, Square>;

}  // namespace test_tagged

template <>
struct kelvane::json::RecordTraits<test_tagged::Circle> {
  static constexpr std::string_view name = "Circle";
  // Used in error texts in place of "struct Circle".
  static constexpr std::string_view expecting = "struct variant Shape::Circle";
  static constexpr auto fields() { return field_list(field("radius", &test_tagged::Circle::radius)); }
};
template <>
struct kelvane::json::RecordTraits<test_tagged::Square> {
  static constexpr std::string_view name = "Square";
  static constexpr std::string_view expecting = "struct variant Shape::Square";
  static constexpr auto fields() {
    using R = test_tagged::Square;
    return field_list(field("label", &R::label), field("side", &R::side));
  }
};
template <>
struct kelvane::json::TaggedTraits<test_tagged::Shape> {
  static constexpr std::string_view tag = "kind";
  // Names stand in the order of the variant's alternatives: "square" is index 1, as Square is in
  // Shape. Reordering one without the other would read a body as the wrong record.
  static constexpr std::array<std::string_view, 2> names{"circle", "square"};
  static constexpr std::string_view expecting = "internally tagged enum Shape";
};

namespace kelvane::json {
namespace {

using test_tagged::Circle;
using test_tagged::Shape;
using test_tagged::Square;

// "triangle" has no record and no place in Shape; parse_tagged only reports its index, 2, and
// leaves the body unread.
constexpr std::array<std::string_view, 3> kKinds{"circle", "square", "triangle"};
// Holds a pointer and a count, not a copy, so the array must live as long as the spec; here both
// last for the whole program.
constexpr TagSpec kSpec{"kind", kKinds.data(), kKinds.size(), "internally tagged enum Shape"};

std::string parse_tagged_error(std::string_view text) {
  try {
    parse_tagged(text, kSpec);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(no error)";
}

std::string split_tagged_error(std::string_view text) {
  try {
    // Parsing is inside the try block here, so a syntax error in a test text would come back as
    // its message, position included.
    split_tagged(parse(text), kSpec);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Tagged, ParseTakesTheTagOutWhereverItStands) {
  // The tag stands third of four members. Three remain in the body, among them "x", whose inner
  // "kind" is no tag because it is not at the top level; reading Square then skips "x" as unknown.
  TaggedBody tb = parse_tagged(R"({"label":"a","side":2,"kind":"square","x":{"kind":1}})", kSpec);
  EXPECT_EQ(tb.index, 1u);
  ASSERT_EQ(tb.body.as_object().size(), 3u);
  Square s = read_record<Square>(std::move(tb.body));
  EXPECT_EQ(s.label, "a");
  EXPECT_EQ(s.side, 2u);

  TaggedBody arr = parse_tagged(R"(["triangle",1,2])", kSpec);
  EXPECT_EQ(arr.index, 2u);
  // The tag is taken off the front, so the body's positions start at the record's first field.
  EXPECT_EQ(arr.body, parse("[1,2]"));
}

// A tag fault is raised as soon as it is seen, so the damaged text after "hexagon" is never
// reached: column 17 is the closing quote of the name. A repeated tag fails at the end of its key,
// column 23, before the value. A missing tag shows only when the container closes.
TEST(Tagged, TagFaultsWhileParsingCarryPositions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"kind":"hexagon", ###)",
       "unknown variant `hexagon`, expected one of `circle`, `square`, `triangle` at line 1 column 17"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"circle","kind":###)", "duplicate field `kind` at line 1 column 23"},
      {R"({"radius":1})", "missing field `kind` at line 1 column 12"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {"[null]", "invalid type: null, expected variant identifier at line 1 column 5"},
      {R"("circle")",
       "invalid type: string \"circle\", expected internally tagged enum Shape at line 1 column 8"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Shape at line 1 column 4"},
      {R"({"kind":"circle"} {})", "trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tagged_error(c.text), c.error);
  }
}

// Names are matched with case, so "Circle" is unknown.
TEST(Tagged, TagFaultsOfBufferedValuesAreBare) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"kind":"Circle"})", "unknown variant `Circle`, expected one of `circle`, `square`, `triangle`"},
      {R"({"kind":"circle","kind":"circle"})", "duplicate field `kind`"},
      {R"({"a":1})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_tagged_error(c.text), c.error);
  }
}

TEST(Tagged, VariantCodecRoundTrips) {
  Shape s = read_record<Shape>(R"({"label":"x","kind":"square"})");
  ASSERT_EQ(s.index(), 1u);
  // The tag is written first wherever it stood in the input, and the empty side is left out.
  EXPECT_EQ(write_record(s), R"({"kind":"square","label":"x"})");
  Shape c = read_record<Shape>(R"(["circle",1.5])");
  EXPECT_EQ(write_record(c), R"({"kind":"circle","radius":1.5})");
  std::vector<Shape> list = read_record<std::vector<Shape>>(R"([{"kind":"circle","radius":2}])");
  EXPECT_EQ(write_record(list), R"([{"kind":"circle","radius":2.0}])");

  Value bad = parse(R"({"kind":"square","side":1})");
  try {
    read_record<Shape>(std::move(bad));
    FAIL() << "no error";
  } catch (const ReadError& e) {
    // There is no position in the message because the input was a parsed Value.
    EXPECT_STREQ(e.what(), "missing field `label`");
  }
  Value short_array = parse(R"(["square"])");
  try {
    read_record<Shape>(std::move(short_array));
    FAIL() << "no error";
  } catch (const ReadError& e) {
    // The tag does not count towards the length: with "square" removed the array is empty, hence 0
    // of 2 elements.
    EXPECT_STREQ(e.what(), "invalid length 0, expected struct variant Shape::Square with 2 elements");
  }
}

}  // namespace
}  // namespace kelvane::json
