/*
 * Checks parse_patch against three tables: texts it accepts with the hunks they give, git headers
 * with the file changes they announce, and texts it refuses with the full error message. Accepted
 * patches go through describe, which flattens hunks into strings, so a failed comparison prints as
 * readable lines. Cases share no state, and SCOPED_TRACE names the one that failed. Two short
 * groups of direct checks cover the names, paths and modes a patch holds.
 */
#include "diff/patch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/error.hpp"

namespace kelvane::diff {
namespace {

/// One entry per hunk header ("-S,C +S,C") and per line (its prefix and its
/// text as held, line ending included).
std::vector<std::string> describe(const Patch& patch) {
  std::vector<std::string> out;
  for (const Hunk& hunk : patch.hunks) {
    // Both counts are written out even when the header left them off, which makes the parser's
    // default visible: "@@ -3 +3,2 @@" comes out as "-3,1 +3,2".
    out.push_back("-" + std::to_string(hunk.old_range.start) + "," + std::to_string(hunk.old_range.count) +
                  " +" + std::to_string(hunk.new_range.start) + "," + std::to_string(hunk.new_range.count));
    for (const HunkLine& line : hunk.lines) {
      // The prefix comes from the parsed kind, not from the input, so an empty input line taken as
      // context shows as " \n". Anything that is neither Context nor Removed is shown as '+', so a
      // further LineKind would pass for an added line here.
      const char prefix = line.kind == LineKind::Context ? ' ' : line.kind == LineKind::Removed ? '-' : '+';
      // The text is copied, so the result does not depend on the patch, which is a temporary at
      // the call in AcceptedTexts.
      out.push_back(prefix + std::string(line.text));
    }
  }
  return out;
}

// The line ending is part of a line's text, and a no-newline marker takes exactly one line feed
// off the line before it: "-a\n" plus marker is held as "a", while "-a\r\n" plus marker is held as
// "a\r".
TEST(ParsePatch, AcceptedTexts) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    // Expected result in the form describe gives: each hunk's ranges, then its lines. An empty
    // list means the text parses but holds no hunk.
    Lines hunks;
  };
  // Inside a hunk the first character alone decides the kind, so "--- a" there is a removed line
  // "-- a" and not a file header. Counts decide what an empty line is: under "-1,3 +1,3" after one
  // context line both sides still want two, so it is context; under "-1 +1" after one context line
  // both sides are full, so it is left out.
  const Case cases[] = {
      {"empty text", "", {}},
      {"lines that open nothing", "hello\n-- not a header\n@@no space\n", {}},
      {"header only", "--- a/f\n+++ b/f\n", {}},
      {"git preamble skipped",
       "diff --git a/f b/f\nindex 1234567..89abcde 100644\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n",
       {"-1,1 +1,1", "-a\n", "+b\n"}},
      {"bare hunk with function context",
       "@@ -1,2 +1,2 @@ int main()\n a\n-b\n+c\n",
       {"-1,2 +1,2", " a\n", "-b\n", "+c\n"}},
      {"+++ before ---", "+++ b/f\n--- a/f\n@@ -1 +1 @@\n-a\n+b\n", {"-1,1 +1,1", "-a\n", "+b\n"}},
      {"only +++", "+++ b/f\n@@ -1 +1 @@\n-a\n+b\n", {"-1,1 +1,1", "-a\n", "+b\n"}},
      {"count left out is one", "@@ -3 +3,2 @@\n x\n+y\n", {"-3,1 +3,2", " x\n", "+y\n"}},
      {"insertion into an empty text", "@@ -0,0 +1,2 @@\n+a\n+b\n", {"-0,0 +1,2", "+a\n", "+b\n"}},
      {"removal of every line", "@@ -1,2 +0,0 @@\n-a\n-b\n", {"-1,2 +0,0", "-a\n", "-b\n"}},
      {"hunk without lines", "@@ -4,0 +4,0 @@\n", {"-4,0 +4,0"}},
      {"no-newline marker on a removed line",
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n",
       {"-1,1 +1,1", "-a", "+a\n"}},
      {"no-newline marker on context",
       "@@ -1,2 +1,2 @@\n-a\n+b\n c\n\\ No newline at end of file\n",
       {"-1,2 +1,2", "-a\n", "+b\n", " c"}},
      {"marker in another language",
       "@@ -1 +1 @@\n-a\n+b\n\\ Kein Zeilenumbruch am Dateiende.\n",
       {"-1,1 +1,1", "-a\n", "+b"}},
      {"marker keeps a carriage return",
       "@@ -1 +1 @@\n-a\r\n\\ No newline at end of file\n+a\r\n",
       {"-1,1 +1,1", "-a\r", "+a\r\n"}},
      {"carriage returns are line text", "@@ -1 +1 @@\r\n-a\r\n+b\r\n", {"-1,1 +1,1", "-a\r\n", "+b\r\n"}},
      {"last line without a line feed", "@@ -1 +1 @@\n-a\n+b", {"-1,1 +1,1", "-a\n", "+b"}},
      {"hunk lines that look like headers",
       "@@ -1 +1 @@\n--- a\n+++ b\n",
       {"-1,1 +1,1", "--- a\n", "+++ b\n"}},
      {"adjacent hunks",
       "@@ -1,2 +1,2 @@\n-a\n+A\n b\n@@ -3 +3 @@\n-c\n+C\n",
       {"-1,2 +1,2", "-a\n", "+A\n", " b\n", "-3,1 +3,1", "-c\n", "+C\n"}},
      // Where hunks go is the applier's business, as git leaves it.
      {"hunks out of order",
       "@@ -5 +5 @@\n-e\n+E\n@@ -1 +1 @@\n-a\n+A\n",
       {"-5,1 +5,1", "-e\n", "+E\n", "-1,1 +1,1", "-a\n", "+A\n"}},
      {"hunks overlapping on the old side",
       "@@ -1,3 +1,1 @@\n-a\n-b\n c\n@@ -3 +4 @@\n-c\n+C\n",
       {"-1,3 +1,1", "-a\n", "-b\n", " c\n", "-3,1 +4,1", "-c\n", "+C\n"}},
      {"marker on a removed line, then added lines in the next hunk",
       "@@ -1 +0,0 @@\n-a\n\\ No newline at end of file\n@@ -1,0 +1 @@\n+b\n",
       {"-1,1 +0,0", "-a", "-1,0 +1,1", "+b\n"}},
      {"two insertions at the top",
       "@@ -0,0 +1 @@\n+a\n@@ -0,0 +2 @@\n+b\n",
       {"-0,0 +1,1", "+a\n", "-0,0 +2,1", "+b\n"}},
      // An empty line is an empty context line whose blank was stripped,
      // for as long as the counts of the header ask for one.
      {"empty line inside a hunk", "@@ -1,3 +1,3 @@\n a\n\n b\n", {"-1,3 +1,3", " a\n", " \n", " b\n"}},
      {"empty lines ending a hunk before the next",
       "@@ -1,3 +1,3 @@\n-a\n+A\n\n\n@@ -6 +6 @@\n-f\n+F\n",
       {"-1,3 +1,3", "-a\n", "+A\n", " \n", " \n", "-6,1 +6,1", "-f\n", "+F\n"}},
      {"empty line at the end of the text",
       "@@ -1,2 +1,2 @@\n-a\n+A\n\n",
       {"-1,2 +1,2", "-a\n", "+A\n", " \n"}},
      {"empty line marked as having no line ending",
       "@@ -1,2 +1,2 @@\n-a\n+A\n\n\\ No newline at end of file\n",
       {"-1,2 +1,2", "-a\n", "+A\n", " "}},
      // Empty lines that end the text after the last complete hunk are no
      // hunk's lines: the patch ends there.
      {"empty lines after the last hunk", "@@ -1 +1 @@\n a\n\n\n", {"-1,1 +1,1", " a\n"}},
      {"the last hunk's empty line, then more empty lines",
       "@@ -1,2 +1,2 @@\n-a\n+A\n\n\n\n",
       {"-1,2 +1,2", "-a\n", "+A\n", " \n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // parse_patch reports a refused text by throwing Error. Catching it inside the loop fails just
    // this case, with the message, and lets the remaining cases run.
    try {
      EXPECT_EQ(describe(parse_patch(c.text)), c.hunks);
    } catch (const Error& e) {
      ADD_FAILURE() << e.full_text();
    }
  }
}

// The name is the rest of the header line after the marker and its blank. The "a/" prefix, a tab
// with a date and a carriage return all stay in it, so a user of the name has to strip them.
TEST(ParsePatch, FileNamesAreKeptAsWritten) {
  const Patch patch = parse_patch("--- a/src/x y.c\t2024-01-01\r\n+++ b/src/x y.c\n");
  EXPECT_EQ(patch.old_name, "a/src/x y.c\t2024-01-01\r");
  EXPECT_EQ(patch.new_name, "b/src/x y.c");
  // A patch that starts at its hunk has no old name at all, which is tested here through the
  // conversion to bool.
  EXPECT_FALSE(parse_patch("@@ -1 +1 @@\n-a\n+b\n").old_name);
}

// A patch that merely changes lines gives an empty list, so a non-empty one tells the caller that
// applying the hunks is not the whole job.
TEST(ParsePatch, GitHeadersSayWhatThePatchAsksBeyondLines) {
  struct Case {
    const char* name;
    std::string text;
    // Compared as a whole, so order and repeats count: a regular file made a link gives ModeChange
    // before SymbolicLink, and the pair "rename from" and "rename to" gives a single Rename.
    std::vector<FileChange> changes;
  };
  // The same valid hunk ends many of the texts, so the cases differ in their headers. Being a
  // std::string, it also lets the literals before it be joined with +.
  const std::string hunk = "@@ -1 +1 @@\n-a\n+b\n";
  // One sign is enough for some changes: mode 120000 on the index line marks a link without any
  // mode lines, and "+++ /dev/null" marks a deletion without git's own header. Where both deletion
  // signs occur, Deletion is still listed once.
  const Case cases[] = {
      {"plain modification",
       "diff --git a/f b/f\nindex 1234567..89abcde 100644\n--- a/f\n+++ b/f\n" + hunk,
       {}},
      {"rename only",
       "diff --git a/f b/g\nsimilarity index 100%\nrename from f\nrename to g\n",
       {FileChange::Rename}},
      {"rename with changes",
       "diff --git a/f b/g\nsimilarity index 80%\nrename from f\nrename to g\nindex 1..2 100644\n--- "
       "a/f\n+++ "
       "b/g\n" +
           hunk,
       {FileChange::Rename}},
      {"copy",
       "diff --git a/f b/g\nsimilarity index 90%\ncopy from f\ncopy to g\n--- a/f\n+++ b/g\n" + hunk,
       {FileChange::Copy}},
      {"deletion",
       "diff --git a/f b/f\ndeleted file mode 100644\nindex 1..0\n--- a/f\n+++ /dev/null\n" +
           std::string("@@ -1 +0,0 @@\n-a\n"),
       {FileChange::Deletion}},
      {"deletion without git's header",
       "--- a/f\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n",
       {FileChange::Deletion}},
      {"mode only", "diff --git a/f b/f\nold mode 100644\nnew mode 100755\n", {FileChange::ModeChange}},
      {"mode and lines",
       "diff --git a/f b/f\nold mode 100644\nnew mode 100755\nindex 1..2\n--- a/f\n+++ b/f\n" + hunk,
       {FileChange::ModeChange}},
      {"link target",
       "diff --git a/l b/l\nindex 1..2 120000\n--- a/l\n+++ b/l\n" + hunk,
       {FileChange::SymbolicLink}},
      {"file made a link",
       "diff --git a/l b/l\nold mode 100644\nnew mode 120000\n",
       {FileChange::ModeChange, FileChange::SymbolicLink}},
      {"binary",
       "diff --git a/b b/b\nindex 1..2 100644\nGIT binary patch\nliteral 3\nKcmZ?wbC{>g\n\n",
       {FileChange::Binary}},
      {"binary without data",
       "diff --git a/b b/b\nindex 1..2 100644\nBinary files a/b and b/b differ\n",
       {FileChange::Binary}},
      // Only git's header is read: the same words in a mail before it are
      // text.
      {"words before any diff --git line",
       "rename from f\nold mode 1\nnew mode 2\n--- a/f\n+++ b/f\n" + hunk,
       {}},
      {"CRLF header", "diff --git a/f b/g\r\nrename from f\r\nrename to g\r\n", {FileChange::Rename}},
  };
  // There is no catch here: an Error would end the whole test at that case, and the later ones
  // would not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_patch(c.text).file_changes, c.changes);
  }
  // The paths on the "diff --git" line differ on purpose from those on the rename lines, which
  // shows that moved_from and moved_to are read from the latter, without an "a/" or "b/" prefix.
  const Patch renamed = parse_patch("diff --git a/x b/y\nrename from src/x.c\nrename to src/y.c\n");
  EXPECT_EQ(renamed.moved_from, "src/x.c");
  EXPECT_EQ(renamed.moved_to, "src/y.c");
  // Modes are kept as the digits written in the header, not as numbers.
  const Patch mode = parse_patch("diff --git a/f b/f\nold mode 100644\nnew mode 100755\n");
  EXPECT_EQ(mode.old_mode, "100644");
  EXPECT_EQ(mode.new_mode, "100755");
}

TEST(ParsePatch, RefusedTexts) {
  struct Case {
    const char* name;
    std::string text;
    // The complete message. Lines count from 1 over the whole text, file headers included. A wrong
    // count is reported at the hunk header, a misplaced marker at the marker itself.
    std::string error;
  };
  // An empty line is taken as context when both sides still want a line. Under "-1,2 +1", after
  // "-a" and "+A" the old side wants one more and the new side none, so the hunk ends there with 1
  // and 1 and the count check fails. The marker rule reaches across hunks but goes by side: a
  // marked added line followed by a hunk that adds lines is refused, while a marked removed line
  // followed by a hunk that just adds is accepted above.
  const Case cases[] = {
      {"second --- line", "--- a\n+++ b\n--- c\n@@ -1 +1 @@\n-a\n+b\n", "line 3: second '---' header line"},
      {"second +++ line", "+++ b\n+++ c\n", "line 2: second '+++' header line"},
      {"more lines than counted", "@@ -1,2 +1,2 @@\n a\n-b\n+B\n c\n",
       "line 1: hunk header announces 2 old and 2 new lines, the hunk has 3 and 3"},
      {"fewer lines than counted", "--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n",
       "line 3: hunk header announces 3 old and 3 new lines, the hunk has 2 and 2"},
      {"empty line after a hunk, then text", "@@ -1 +1 @@\n a\n\nx\n",
       "line 3: expected a hunk header or a hunk line"},
      {"empty line after a hunk, before the next", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n\n@@ -5 +5 @@\n-e\n+E\n",
       "line 5: expected a hunk header or a hunk line"},
      {"empty line where only the old side asks for a line", "@@ -1,2 +1 @@\n-a\n+A\n\n-b\n",
       "line 1: hunk header announces 2 old and 1 new lines, the hunk has 1 and 1"},
      {"empty line where only the new side asks for a line", "@@ -1 +1,2 @@\n-a\n+A\n\n",
       "line 1: hunk header announces 1 old and 2 new lines, the hunk has 1 and 1"},
      {"text after the last hunk", "@@ -1 +1 @@\n-a\n+b\ngarbage\n",
       "line 4: expected a hunk header or a hunk line"},
      {"a second file", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\ndiff --git a/g b/g\n",
       "line 6: expected a hunk header or a hunk line"},
      {"text between header and hunk", "--- a\n+++ b\nindex 0..1\n@@ -1 +1 @@\n-a\n+b\n",
       "line 3: expected a hunk header or a hunk line"},
      {"header without closing at signs", "@@ -1 +1\n-a\n+b\n", "line 1: malformed hunk header"},
      {"closing at signs without a blank", "@@ -1 +1@@\n-a\n+b\n", "line 1: malformed hunk header"},
      {"letters for a start", "@@ -a +1 @@\n", "line 1: malformed hunk header"},
      {"count missing after comma", "@@ -1, +1 @@\n", "line 1: malformed hunk header"},
      {"no blank between ranges", "@@ -1,1+1,1 @@\n", "line 1: malformed hunk header"},
      {"two blanks after opening", "@@  -1 +1 @@\n", "line 1: malformed hunk header"},
      {"ranges swapped", "@@ +1 -1 @@\n", "line 1: malformed hunk header"},
      {"number too large", "@@ -99999999999999999999999 +1 @@\n", "line 1: malformed hunk header"},
      {"lone at sign opens a hunk", "@@ -1 +1 @@\n-a\n+b\n@ -2 +2 @@\n", "line 4: malformed hunk header"},
      // A marked line ends its file: no line of that side may follow it.
      {"marker on context, then context", "@@ -1,2 +1,2 @@\n a\n\\ No newline at end of file\n b\n",
       "line 3: no-newline marker on a line that is not the last of its file"},
      {"marker on context, then an added line", "@@ -1 +1,2 @@\n a\n\\ No newline at end of file\n+b\n",
       "line 3: no-newline marker on a line that is not the last of its file"},
      {"marker on an added line, then context", "@@ -1,2 +1,2 @@\n-a\n+A\n\\ No newline at end of file\n b\n",
       "line 4: no-newline marker on a line that is not the last of its file"},
      {"marker on a removed line, then a removed line",
       "@@ -1,2 +1 @@\n-a\n\\ No newline at end of file\n-b\n+B\n",
       "line 3: no-newline marker on a line that is not the last of its file"},
      {"marker in an earlier hunk",
       "@@ -1 +1 @@\n-a\n+A\n\\ No newline at end of file\n@@ -3 +3 @@\n-c\n+C\n",
       "line 4: no-newline marker on a line that is not the last of its file"},
      {"marker first in a hunk", "@@ -1 +1 @@\n\\ No newline at end of file\n-a\n+b\n",
       "line 2: no-newline marker before any line of its hunk"},
      {"marker twice", "@@ -1 +1 @@\n-a\n\\ No newline\n\\ No newline\n+b\n",
       "line 4: no-newline marker after a line that has no line ending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_patch(c.text);
      // Reached when parse_patch returns normally. Without it a text that is wrongly accepted
      // would pass unnoticed, as the comparison sits in the handler.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.full_text(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelvane::diff
