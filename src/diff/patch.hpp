#pragma once
// Unified diffs: the text of a patch read into hunks (this file), and hunks
// applied to a text (diff/apply.hpp). Knows nothing of files or tools.
//
// The reader is strict, so that a patch means one thing or nothing:
// - Lines before the first one that begins with "--- ", "+++ " or "@@ " are
//   skipped (the "diff --git" and "index" lines of git, mail headers).
// - Then at most one "--- " line and at most one "+++ " line, in either
//   order; a second of either kind is an error. Their file names are kept
//   as written and not interpreted.
// - Then hunks, each a header "@@ -S[,C] +S[,C] @@" (anything may follow the
//   closing at signs; a count left out is 1) and its lines: " " context,
//   "-" removed, "+" added, and a line beginning with "\" ("\ No newline at
//   end of file") saying the line before it has no line ending (a marker
//   with no line of its hunk before it, or right after another marker, is
//   an error). An empty line is an empty context line whose blank was
//   stripped (as git reads it) while the header's counts still ask for a
//   line on both sides. Any other line (an empty one past those counts
//   included) that does not open the next hunk is an error, as is a hunk
//   whose lines disagree with the counts of its header, and a hunk that
//   starts before the end of the one before it on either side (ranges are
//   [S, S+C) in 1-based lines).
//   Nothing stops a line from following one marked as having no ending:
//   such a hunk fits no text, or runs the two lines together when applied.
// - A text with no hunk describes no change.
//
// Lines keep their line endings exactly (a carriage return is part of the
// line); the patch's own line feed after each line is part of the line
// unless a marker follows.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvane::diff {

enum class LineKind { Context, Removed, Added };

struct HunkLine {
  LineKind kind = LineKind::Context;
  /// The line after its one-character prefix, line ending included.
  std::string_view text{};
};

struct HunkRange {
  /// 1-based number of the first line; 0 for an empty range before line 1.
  std::size_t start = 0;
  std::size_t count = 0;
};

struct Hunk {
  HunkRange old_range{};
  HunkRange new_range{};
  std::vector<HunkLine> lines{};
};

/// A parsed patch. Its views point into the text it was read from, which
/// must outlive it.
struct Patch {
  /// The text after "--- " and "+++ ", without the line ending.
  std::optional<std::string_view> old_name{};
  std::optional<std::string_view> new_name{};
  std::vector<Hunk> hunks{};
};

/// Reads `text` as a unified diff of one file. Throws `kelvane::Error` with
/// "line N: " and what is wrong there.
Patch parse_patch(std::string_view text);

}  // namespace kelvane::diff
