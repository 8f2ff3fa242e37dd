/*
 * Runs the whitespace splitter, the NUL-field splitter and the joiner over tables of inputs and
 * exact results. The three tests share no state; each loops over its own cases.
 */
#include "text/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::text {
namespace {

TEST(Words, SplitOnWhiteSpacePropertyDroppingEmptyPieces) {
  using Words = std::vector<std::string_view>;
  struct Case {
    std::string in;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a", {"a"}},
      {"  a  b\n\nc ", {"a", "b", "c"}},
      {"x\xC2\xA0y\xE3\x80\x80z", {"x", "y", "z"}},  // NBSP and ideographic space split
      {"p\xE2\x80\x8Bq", {"p\xE2\x80\x8Bq"}},        // zero-width space does not
      {"\xFF \xE2\x80", {"\xFF", "\xE2\x80"}},       // invalid bytes stay inside words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_whitespace(c.in), c.words);
  }
}

// The `s` suffix keeps the NUL bytes inside the strings; a plain literal would end at its first
// NUL, turning "\0\0a\0\0b" into an empty input.
TEST(Words, NulFieldsAreThePiecesBetweenNulBytes) {
  using namespace std::string_literals;
  using Fields = std::vector<std::string_view>;
  struct Case {
    std::string in;
    Fields fields;
  } cases[] = {
      {""s, {}},
      {"\0"s, {}},
      {"a\0"s, {"a"}},
      {"a"s, {"a"}},
      {"a b\0c\n\0"s, {"a b", "c\n"}},
      {"\0\0a\0\0b"s, {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_nul_fields(c.in), c.fields);
  }
}

// An empty piece still gets its separator: "", "x", "" joined by "|" gives "|x|", while an empty
// list gives "".
TEST(Words, JoinPutsTheSeparatorBetweenEachTwoPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string separator;
    std::string joined;
  } cases[] = {
      {{}, ", ", ""},
      {{"a"}, ", ", "a"},
      {{"a", "b", "c"}, ", ", "a, b, c"},
      {{"", "x", ""}, "|", "|x|"},
      {{"one", "two"}, "\n\n", "one\n\ntwo"},
      {{"a", "b"}, "", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(join(c.pieces, c.separator), c.joined);
    // The same pieces go through `join` again as views, which point into `c.pieces` and so must
    // not outlive it.
    const std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(join(views, c.separator), c.joined);
  }
}

}  // namespace
}  // namespace kelvane::text
