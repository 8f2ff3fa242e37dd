#pragma once
// Unified diffs: the text of a patch read into hunks (this file), and hunks
// applied to a text (diff/apply.hpp). Knows nothing of files or tools.
//
// The reader is strict, so that a patch means one thing or nothing:
// - Lines before the first one that begins with "--- ", "+++ " or "@@ " are
//   skipped (the "diff --git" and "index" lines of git, mail headers). Of
//   the lines after a "diff --git" line, git's extended headers are read
//   for what they ask beyond changing lines: a rename ("rename from",
//   "rename to"), a copy ("copy from", "copy to"), a deletion ("deleted file
//   mode"), a mode change ("old mode", "new mode"), a symbolic link (mode
//   120000 on any of them or on "index"); and anywhere before the first hunk
//   "GIT binary patch" or "Binary files ... differ" says a binary change.
// - Then at most one "--- " line and at most one "+++ " line, in either
//   order; a second of either kind is an error. Their file names are kept
//   as written and not interpreted, except that "+++ /dev/null" says the
//   file is deleted.
// - Then hunks, each a header "@@ -S[,C] +S[,C] @@" (anything may follow the
//   closing at signs; a count left out is 1) and its lines: " " context,
//   "-" removed, "+" added, and a line beginning with "\" ("\ No newline at
//   end of file") saying the line before it has no line ending (a marker
//   with no line of its hunk before it, or right after another marker, is
//   an error). An empty line is an empty context line whose blank was
//   stripped (as git reads it) while the header's counts still ask for a
//   line on both sides. Any other line (an empty one past those counts
//   included) that does not open the next hunk is an error, as is a hunk
//   whose lines disagree with the counts of its header.
//   A marked line is the last of its file: of the old file for a context or
//   removed line, of the new one for a context or added line. A later line
//   of the patch on a side whose last line was marked is an error, as
//   `git apply` refuses it: applied, it would run two lines together.
//   Hunks may come in any order and their header ranges may overlap: where
//   each fits is the applier's business (diff/apply.hpp).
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

/// What a patch's headers ask for beyond changing the lines of one file.
enum class FileChange { Rename, Copy, Deletion, ModeChange, SymbolicLink, Binary };

/// A parsed patch. Its views point into the text it was read from, which
/// must outlive it.
struct Patch {
  /// The text after "--- " and "+++ ", without the line ending.
  std::optional<std::string_view> old_name{};
  std::optional<std::string_view> new_name{};
  std::vector<Hunk> hunks{};
  /// In the order the headers name them, each once.
  std::vector<FileChange> file_changes{};
  /// The names of git's "rename from"/"rename to" or "copy from"/"copy to"
  /// lines, and the modes of "old mode"/"new mode", as written.
  std::optional<std::string_view> moved_from{};
  std::optional<std::string_view> moved_to{};
  std::optional<std::string_view> old_mode{};
  std::optional<std::string_view> new_mode{};
};

/// Reads `text` as a unified diff of one file. Throws `kelvane::Error` with
/// "line N: " and what is wrong there.
Patch parse_patch(std::string_view text);

}  // namespace kelvane::diff
