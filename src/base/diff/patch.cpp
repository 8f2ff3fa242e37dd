#include "diff/patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "error/error.hpp"

namespace kelvane::diff {
namespace {

/// Walks the lines of a patch text, each with its line feed.
class PatchLines {
 public:
  explicit PatchLines(std::string_view text) : rest_(text) { load(); }

  bool done() const { return done_; }
  /// True when every line left, the current one included, is empty.
  bool only_empty_lines_left() const { return rest_.find_first_not_of('\n') == std::string_view::npos; }
  std::string_view line() const { return current_; }
  std::size_t number() const { return number_; }
  void advance() {
    rest_.remove_prefix(current_.size());
    load();
  }

  [[noreturn]] void fail(std::string_view what) const { fail_at(number_, what); }
  [[noreturn]] static void fail_at(std::size_t number, std::string_view what) {
    throw Error(fmt::format("line {}: {}", number, what));
  }

 private:
  void load() {
    if (rest_.empty()) {
      done_ = true;
      current_ = {};
      return;
    }
    const std::size_t end = rest_.find('\n');
    current_ = rest_.substr(0, end == std::string_view::npos ? rest_.size() : end + 1);
    ++number_;
  }

  std::string_view rest_;
  /// Never empty while lines are left: it holds at least its line feed.
  std::string_view current_;
  bool done_ = false;
  std::size_t number_ = 0;
};

std::string_view without_line_feed(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

/// Reads decimal digits at the front of `s`; nothing when there are none or
/// the number does not fit.
std::optional<std::size_t> take_number(std::string_view& s) {
  std::size_t value = 0;
  std::size_t used = 0;
  while (used < s.size() && s[used] >= '0' && s[used] <= '9') {
    const auto digit = static_cast<std::size_t>(s[used] - '0');
    if (value > (static_cast<std::size_t>(-1) - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++used;
  }
  if (used == 0) return std::nullopt;
  s.remove_prefix(used);
  return value;
}

bool take_prefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

/// "S" or "S,C" after the side's sign.
std::optional<HunkRange> take_range(std::string_view& s, std::string_view sign) {
  if (!take_prefix(s, sign)) return std::nullopt;
  const auto start = take_number(s);
  if (!start) return std::nullopt;
  HunkRange range{*start, 1};
  if (take_prefix(s, ",")) {
    const auto count = take_number(s);
    if (!count) return std::nullopt;
    range.count = *count;
  }
  return range;
}

/// "@@ -S[,C] +S[,C] @@" and anything after it.
std::optional<Hunk> read_hunk_header(std::string_view line) {
  Hunk hunk;
  if (!take_prefix(line, "@@ ")) return std::nullopt;
  const auto old_range = take_range(line, "-");
  if (!old_range || !take_prefix(line, " ")) return std::nullopt;
  const auto new_range = take_range(line, "+");
  if (!new_range || !take_prefix(line, " @@")) return std::nullopt;
  hunk.old_range = *old_range;
  hunk.new_range = *new_range;
  return hunk;
}

bool on_old_side(LineKind kind) { return kind != LineKind::Added; }
bool on_new_side(LineKind kind) { return kind != LineKind::Removed; }

/// The line numbers of the markers that ended the old and the new file:
/// nothing of that side may follow them.
struct FileEnds {
  std::size_t old_side = 0;
  std::size_t new_side = 0;
};

void read_hunk_lines(PatchLines& lines, Hunk& hunk, FileEnds& ends) {
  std::size_t old_lines = 0;
  std::size_t new_lines = 0;
  for (; !lines.done(); lines.advance()) {
    const std::string_view line = lines.line();
    if (line.starts_with("\\")) {
      if (hunk.lines.empty()) lines.fail("no-newline marker before any line of its hunk");
      HunkLine& last = hunk.lines.back();
      if (!last.text.ends_with('\n')) lines.fail("no-newline marker after a line that has no line ending");
      last.text.remove_suffix(1);
      if (on_old_side(last.kind)) ends.old_side = lines.number();
      if (on_new_side(last.kind)) ends.new_side = lines.number();
      continue;
    }
    LineKind kind;
    std::string_view text = line.substr(1);
    switch (line.front()) {
      case ' ':
        kind = LineKind::Context;
        break;
      case '-':
        kind = LineKind::Removed;
        break;
      case '+':
        kind = LineKind::Added;
        break;
      case '\n':
        // An empty context line whose blank was stripped, as git reads it;
        // only while the header's counts still ask for a line on both
        // sides, so that an empty line after a complete hunk stays outside.
        if (old_lines >= hunk.old_range.count || new_lines >= hunk.new_range.count) return;
        kind = LineKind::Context;
        text = line;
        break;
      default:
        return;  // the next hunk's header, or a line the caller refuses
    }
    const std::size_t ended_at = on_old_side(kind) && ends.old_side != 0   ? ends.old_side
                                 : on_new_side(kind) && ends.new_side != 0 ? ends.new_side
                                                                           : 0;
    if (ended_at != 0) {
      PatchLines::fail_at(ended_at, "no-newline marker on a line that is not the last of its file");
    }
    old_lines += on_old_side(kind) ? 1 : 0;
    new_lines += on_new_side(kind) ? 1 : 0;
    hunk.lines.push_back(HunkLine{kind, text});
  }
}

void check_counts(std::size_t header_line, const Hunk& hunk) {
  std::size_t old_count = 0;
  std::size_t new_count = 0;
  for (const HunkLine& line : hunk.lines) {
    old_count += on_old_side(line.kind) ? 1 : 0;
    new_count += on_new_side(line.kind) ? 1 : 0;
  }
  if (old_count != hunk.old_range.count || new_count != hunk.new_range.count) {
    PatchLines::fail_at(header_line,
                        fmt::format("hunk header announces {} old and {} new lines, the hunk has {} and {}",
                                    hunk.old_range.count, hunk.new_range.count, old_count, new_count));
  }
}

void note_change(Patch& patch, FileChange change) {
  if (std::find(patch.file_changes.begin(), patch.file_changes.end(), change) == patch.file_changes.end()) {
    patch.file_changes.push_back(change);
  }
}

/// A git mode of a symbolic link.
bool is_link_mode(std::string_view mode) { return mode == "120000"; }

/// One line before the first "--- ", "+++ " or "@@ " line (without its line
/// feed); `in_git_header` once a "diff --git" line was seen.
void read_preamble_line(std::string_view line, bool& in_git_header, Patch& patch) {
  if (line.starts_with("diff --git ")) {
    in_git_header = true;
    return;
  }
  if (line == "GIT binary patch" || (line.starts_with("Binary files ") && line.ends_with(" differ"))) {
    note_change(patch, FileChange::Binary);
    return;
  }
  if (!in_git_header) return;
  if (take_prefix(line, "rename from ")) {
    note_change(patch, FileChange::Rename);
    patch.moved_from = line;
  } else if (take_prefix(line, "rename to ")) {
    note_change(patch, FileChange::Rename);
    patch.moved_to = line;
  } else if (take_prefix(line, "copy from ")) {
    note_change(patch, FileChange::Copy);
    patch.moved_from = line;
  } else if (take_prefix(line, "copy to ")) {
    note_change(patch, FileChange::Copy);
    patch.moved_to = line;
  } else if (take_prefix(line, "deleted file mode ")) {
    note_change(patch, FileChange::Deletion);
    if (is_link_mode(line)) note_change(patch, FileChange::SymbolicLink);
  } else if (take_prefix(line, "old mode ")) {
    patch.old_mode = line;
  } else if (take_prefix(line, "new mode ")) {
    patch.new_mode = line;
  } else if (take_prefix(line, "new file mode ")) {
    if (is_link_mode(line)) note_change(patch, FileChange::SymbolicLink);
  } else if (take_prefix(line, "index ")) {
    const std::size_t blank = line.rfind(' ');
    if (blank != std::string_view::npos && is_link_mode(line.substr(blank + 1))) {
      note_change(patch, FileChange::SymbolicLink);
    }
  }
}

}  // namespace

Patch parse_patch(std::string_view text) {
  PatchLines lines(text);
  Patch patch;
  auto opens_patch = [](std::string_view line) {
    return line.starts_with("--- ") || line.starts_with("+++ ") || line.starts_with("@@ ");
  };
  bool in_git_header = false;
  for (; !lines.done() && !opens_patch(lines.line()); lines.advance()) {
    std::string_view line = without_line_feed(lines.line());
    if (line.ends_with('\r')) line.remove_suffix(1);
    read_preamble_line(line, in_git_header, patch);
  }
  if (patch.old_mode || patch.new_mode) {
    if (patch.old_mode != patch.new_mode) note_change(patch, FileChange::ModeChange);
    if (is_link_mode(patch.old_mode.value_or("")) || is_link_mode(patch.new_mode.value_or(""))) {
      note_change(patch, FileChange::SymbolicLink);
    }
  }

  for (; !lines.done(); lines.advance()) {
    std::string_view line = lines.line();
    const bool old_header = line.starts_with("--- ");
    if (!old_header && !line.starts_with("+++ ")) break;
    auto& name = old_header ? patch.old_name : patch.new_name;
    if (name) lines.fail(old_header ? "second '---' header line" : "second '+++' header line");
    line.remove_prefix(4);
    name = without_line_feed(line);
  }
  if (patch.new_name) {
    std::string_view name = *patch.new_name;
    if (name.ends_with('\r')) name.remove_suffix(1);
    // git puts a tab and a time after the name in some forms.
    if (name == "/dev/null" || name.starts_with("/dev/null\t")) note_change(patch, FileChange::Deletion);
  }

  // Empty lines after the last complete hunk end the patch; any that a
  // hunk still asks for were read into it as empty context lines.
  FileEnds ends;
  while (!lines.done() && !(!patch.hunks.empty() && lines.only_empty_lines_left())) {
    const std::size_t header_line = lines.number();
    auto hunk = read_hunk_header(without_line_feed(lines.line()));
    if (!hunk) {
      lines.fail(lines.line().starts_with("@") ? "malformed hunk header"
                                               : "expected a hunk header or a hunk line");
    }
    lines.advance();
    read_hunk_lines(lines, *hunk, ends);
    check_counts(header_line, *hunk);
    patch.hunks.push_back(std::move(*hunk));
  }
  return patch;
}

}  // namespace kelvane::diff
