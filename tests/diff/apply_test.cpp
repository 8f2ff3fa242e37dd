/*
 * Checks where the hunks of a unified diff land in a text and what text comes out. Each table row
 * holds a text, a patch and the expected outcome; the rows go through one helper that parses,
 * applies and folds success and failure into a single string, so the same column can expect
 * either. The tables cover the search for a place, exact matching, lines already used by earlier
 * hunks, hunks held to an edge, and line endings. Splitting a text into lines is tested on its own
 * at the end.
 */
#include "diff/apply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diff/patch.hpp"

namespace kelvane::diff {
namespace {

/// The patched text, or "failed: " and the failure text.
std::string applied(std::string_view text, std::string_view patch) {
  // Parsing is not guarded: a patch that parse_patch throws on fails the test instead of giving a
  // "failed: " string, so rows need patches that parse.
  const ApplyResult result = apply_patch(text, parse_patch(patch));
  return result.ok() ? *result.text : "failed: " + result.failure_text();
}

struct Case {
  const char* name;
  std::string text;
  std::string patch;
  std::string want;
};

// The trace names the row, and EXPECT_EQ lets the remaining rows run after a mismatch.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applied(c.text, c.patch), c.want);
  }
}

const std::string kChangeB = "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n";

TEST(ApplyPatch, FindsTheNearestFittingPlace) {
  check({
      {"where the header says", "a\nb\nc\n", kChangeB, "a\nB\nc\n"},
      {"three lines further down", "x\ny\nz\na\nb\nc\n", kChangeB, "x\ny\nz\na\nB\nc\n"},
      {"three lines further up", "a\nb\nc\nd\ne\nf\n", "@@ -4,3 +4,3 @@\n a\n-b\n+B\n c\n",
       "a\nB\nc\nd\ne\nf\n"},
      // The hunk's place is line 2; the same lines start at lines 1 and 3.
      {"one before wins over one after", "m\nx\nm\nx\nm\n", "@@ -2,3 +2,3 @@\n m\n-x\n+Y\n m\n",
       "m\nY\nm\nx\nm\n"},
      {"one after wins over two before", "m\nx\nm\nq\nm\nx\nm\n", "@@ -4,3 +4,3 @@\n m\n-x\n+Y\n m\n",
       "m\nx\nm\nq\nm\nY\nm\n"},
      {"only downward from the first line", "q\nq\nq\na\nb\nc\n", kChangeB, "q\nq\nq\na\nB\nc\n"},
      {"start past the end searches from the end", "a\nb\n", "@@ -50 +50 @@\n-b\n+B\n", "a\nB\n"},
      {"the new start counts, not the old", "d\nb\nc\nd\n", "@@ -1 +4 @@\n-d\n+D\n", "d\nb\nc\nD\n"},
  });
}

// A line's ending is part of what is compared, so "a\n" in a hunk does not fit "a\r\n" in the
// text. When a later hunk fails, the expected outcome is the failure alone, even though the first
// hunk fitted.
TEST(ApplyPatch, ContextMustMatchExactly) {
  check({
      {"stale context", "a\nb\nX\n", kChangeB, "failed: error applying hunk #1"},
      {"a trailing blank", "a \nb\nc\n", kChangeB, "failed: error applying hunk #1"},
      {"case", "A\nb\nc\n", kChangeB, "failed: error applying hunk #1"},
      {"line endings", "a\r\nb\r\nc\r\n", kChangeB, "failed: error applying hunk #1"},
      {"more old lines than the text has", "a\nb\n", kChangeB, "failed: error applying hunk #1"},
      {"second hunk stale", "a\nb\nc\nd\ne\nf\n", kChangeB + "@@ -5,2 +5,2 @@\n-e\n+E\n X\n",
       "failed: error applying hunk #2"},
      {"no hunks leaves the text alone", "a\nb", "--- a\n+++ b\n", "a\nb"},
  });
}

TEST(ApplyPatch, LinesPutByAnEarlierHunkAreNeverMatchedAgain) {
  // The first hunk fits one line lower than its header says, so its added
  // "k" lands one line before the place where the second hunk looks first.
  const std::string add_k = "@@ -1,2 +1,3 @@\n a\n+k\n b\n@@ -3 +4 @@\n-k\n+K\n";
  check({
      {"the text's own line further away is taken", "q\na\nb\nk\nend\n", add_k, "q\na\nk\nb\nK\nend\n"},
      {"no line of the text left to take", "q\na\nb\n", add_k, "failed: error applying hunk #2"},
      {"context lines count as put there", "a\nb\nc\n",
       "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n@@ -4 +4 @@\n-a\n+A\n", "failed: error applying hunk #2"},
  });
}

TEST(ApplyPatch, HunksWithContextOnOneSideKeepToTheirEdgeOfTheText) {
  check({
      // The text changed above since the hunk was made; its context lines
      // also stand where its header points, but it was made at the end.
      {"end: a look-alike above is not taken", "b\n}\nmid\nb\n}\n", "@@ -1,2 +1,3 @@\n b\n }\n+tail\n",
       "b\n}\nmid\nb\n}\ntail\n"},
      {"end: lines added below", "a\nb\nc\nnew\n", "@@ -2,2 +2,2 @@\n b\n-c\n+C\n",
       "failed: error applying hunk #1"},
      {"end: after an earlier hunk changed the number of lines", "a\nb\nc\nd\ne\n",
       "@@ -1,2 +1,3 @@\n-a\n+A\n+A2\n b\n@@ -4,2 +5,3 @@\n d\n e\n+f\n", "A\nA2\nb\nc\nd\ne\nf\n"},
      {"start: lines added above", "new\na\nb\nc\n", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n",
       "failed: error applying hunk #1"},
      {"start: only a hunk at line 1 is held there", "x\na\nb\nc\n", "@@ -2,2 +2,2 @@\n-b\n+B\n c\n",
       "x\na\nB\nc\n"},
      // Without context lines a hunk is looked for wherever it starts.
      {"no context at line 1", "new\na\nb\n", "@@ -1 +1 @@\n-a\n+A\n", "new\nA\nb\n"},
      {"no context at the end", "a\nb\nnew\n", "@@ -2,0 +3 @@\n+c\n", "a\nb\nc\nnew\n"},
  });
}

TEST(ApplyPatch, LineEndingsAndTheLastLineAreKept) {
  // Takes the line feed off the patch line just before it, so an old line followed by it fits only
  // a last line without one.
  const std::string no_newline = "\\ No newline at end of file\n";
  // In the last row the marker removes only the line feed from "b\r\n"; the carriage return stays
  // and must match the one in the text.
  check({
      {"carriage returns", "a\r\nb\r\nc\r\n", "@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\r\n", "a\r\nB\r\nc\r\n"},
      {"mixed endings", "a\r\nb\nc\r\n", "@@ -1,3 +1,3 @@\n a\r\n-b\n+B\n c\r\n", "a\r\nB\nc\r\n"},
      {"last line replaced, still without ending", "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n" + no_newline + "+c\n" + no_newline, "a\nc"},
      {"line ending added", "a\nb", "@@ -2 +2 @@\n-b\n" + no_newline + "+b\n", "a\nb\n"},
      {"line ending removed", "a\nb\n", "@@ -2 +2 @@\n-b\n+b\n" + no_newline, "a\nb"},
      {"patch expects no ending, text has one", "a\nb\n", "@@ -2 +2 @@\n-b\n" + no_newline + "+c\n",
       "failed: error applying hunk #1"},
      {"bare carriage return at the end", "a\nb\r", "@@ -2 +2 @@\n-b\r\n" + no_newline + "+c\n", "a\nc\n"},
  });
}

// A hunk that only adds has no old lines to look for, so its header alone gives the place: "+3"
// puts z after both lines of the text. Removing every line is a success with an empty text, not a
// failure.
TEST(ApplyPatch, AdditionsAtTheEdgesAndEmptyTexts) {
  check({
      {"into an empty text", "", "@@ -0,0 +1,2 @@\n+a\n+b\n", "a\nb\n"},
      {"every line removed", "a\nb\n", "@@ -1,2 +0,0 @@\n-a\n-b\n", ""},
      {"at the start", "a\nb\n", "@@ -0,0 +1 @@\n+x\n", "x\na\nb\n"},
      {"at the start, with context", "a\nb\n", "@@ -1 +1,2 @@\n+x\n a\n", "x\na\nb\n"},
      {"at the end", "a\nb\n", "@@ -2,0 +3 @@\n+z\n", "a\nb\nz\n"},
      {"at the end, with context", "a\nb\n", "@@ -2 +2,2 @@\n b\n+z\n", "a\nb\nz\n"},
      // Lines are joined as they are: the added line follows the last one
      // on the same line, as git apply also does.
      {"after a last line without ending", "a\nb", "@@ -2,0 +3 @@\n+z\n", "a\nbz\n"},
      {"context into an empty text", "", "@@ -1 +1,2 @@\n a\n+b\n", "failed: error applying hunk #1"},
  });
}

// Only a line feed ends a line; a carriage return stays in the line it stands in, even as the last
// character. Joining the pieces gives back the input, which keeps mixed endings intact.
TEST(SplitLines, KeepsEndingsAndMakesNoEmptyLastLine) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("\n"), Lines{"\n"});
  EXPECT_EQ(split_lines("a\r\nb"), (Lines{"a\r\n", "b"}));
  EXPECT_EQ(split_lines("a\n\nb\r"), (Lines{"a\n", "\n", "b\r"}));
}

}  // namespace
}  // namespace kelvane::diff
