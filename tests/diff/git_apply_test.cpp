// Our applier against `git apply` on patches that `git diff` makes: random
// texts and edits, applied to the text they were made from and to texts
// changed elsewhere since. Where our rules differ from git's on purpose,
// the difference is pinned below with git's own outcome beside ours.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/runtime_config.hpp"
#include "diff/apply.hpp"
#include "diff/patch.hpp"
#include "error/error.hpp"
#include "process/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "tools/patch/patch_tools.hpp"

namespace kelvane::diff {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

/// Runs git in `dir` with no configuration but ours, outside any repository.
process::Result run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  process::Command command{"git", {"-c", "core.autocrlf=false", "-c", "core.safecrlf=false"}, dir};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"},
                     {"GIT_CONFIG_GLOBAL", "/dev/null"},
                     {"GIT_CEILING_DIRECTORIES", dir.parent_path().string()}};
  return process::run(command);
}

bool git_available() {
  static const bool available = [] {
    try {
      return run_git(std::filesystem::temp_directory_path(), {"--version"}).success();
    } catch (const Error&) {
      return false;
    }
  }();
  return available;
}

/// Hunks (no file header) to apply to a text.
struct PatchOnText {
  std::string text;
  std::string hunks;
  /// git's lines between "diff --git" and "---" ("index", mode lines), when
  /// the patch came with them.
  std::string extended_header = {};
};

/// What `git apply` makes of each patch on its text, in one run of git: the
/// new text, or nothing when git refuses a hunk of it. `options` go to git
/// apply before the patch ("--unidiff-zero" for diffs without context).
std::vector<std::optional<std::string>> git_apply_each(const std::vector<PatchOnText>& cases,
                                                       const std::vector<std::string>& options = {}) {
  TempDir dir;
  std::string patch;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "t" + std::to_string(i);
    write_text(dir.path() / name, cases[i].text);
    patch += "diff --git a/" + name + " b/" + name + "\n" + cases[i].extended_header + "--- a/" + name +
             "\n+++ b/" + name + "\n" + cases[i].hunks;
  }
  write_text(dir.path() / "all.patch", patch);
  // With --reject git applies each file's hunks on their own and leaves
  // a .rej file beside a file with a hunk it refused.
  std::vector<std::string> args = {"apply", "--reject", "--whitespace=nowarn"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("all.patch");
  run_git(dir.path(), args);
  std::vector<std::optional<std::string>> out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto file = dir.path() / ("t" + std::to_string(i));
    if (std::filesystem::exists(file.string() + ".rej")) {
      out.emplace_back();
    } else {
      out.emplace_back(read_text(file));
    }
  }
  return out;
}

std::optional<std::string> our_apply(std::string_view text, std::string_view hunks) {
  return apply_patch(text, parse_patch("--- a/f\n+++ b/f\n" + std::string(hunks))).text;
}

/// The hunks of `git diff` from each text to the one paired with it, in one
/// run of git.
std::vector<std::string> git_diff_each(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       int context) {
  TempDir dir;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    write_text(dir.path() / "old" / ("t" + std::to_string(i)), pairs[i].first);
    write_text(dir.path() / "new" / ("t" + std::to_string(i)), pairs[i].second);
  }
  const auto result = run_git(dir.path(), {"diff", "--no-index", "--no-color", "--src-prefix=a/",
                                           "--dst-prefix=b/", "-U" + std::to_string(context), "old", "new"});
  const std::string& out = result.out.bytes;
  std::vector<std::string> hunks(pairs.size());
  const std::string_view file_header = "diff --git a/old/t";
  for (std::size_t at = out.find(file_header); at != std::string::npos;) {
    const std::size_t next = out.find("\n" + std::string(file_header), at);
    const std::string section = out.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    const std::size_t index = std::stoul(section.substr(file_header.size()));
    const std::size_t first_hunk = section.find("\n@@ ");
    if (index < hunks.size() && first_hunk != std::string::npos)
      hunks[index] = section.substr(first_hunk + 1);
    at = next == std::string::npos ? next : next + 1;
  }
  return hunks;
}

/// What `git diff` prints for the one change from `from` to `to`, its
/// "diff --git" line and the rest of its header included; with `executable`
/// the new file has its execute bits set, which git writes as mode lines.
std::string git_diff_printed(const std::string& from, const std::string& to, int context, bool executable) {
  TempDir dir;
  write_text(dir.path() / "old" / "t", from);
  write_text(dir.path() / "new" / "t", to);
  if (executable) {
    std::filesystem::permissions(dir.path() / "new" / "t",
                                 std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  return run_git(dir.path(), {"diff", "--no-index", "--no-color", "--src-prefix=a/", "--dst-prefix=b/",
                              "-U" + std::to_string(context), "old/t", "new/t"})
      .out.bytes;
}

/// A text as its lines, each with its ending; the last may have none.
using Lines = std::vector<std::string>;

std::string joined(const Lines& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

class TextMaker {
 public:
  explicit TextMaker(unsigned seed) : random_(seed) {}

  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }
  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }

  /// A line never made before, with a line feed, a carriage return and line
  /// feed, or (mixed texts) either.
  std::string fresh_line() {
    std::string line = "line " + std::to_string(next_id_++);
    if (chance(20)) line += " \t";  // trailing blanks are content too
    const bool crlf = ending_ == 2 ? chance(50) : ending_ == 1;
    return line + (crlf ? "\r\n" : "\n");
  }

  Lines original() {
    ending_ = below(3);
    Lines lines(below(40));
    for (auto& line : lines) line = fresh_line();
    if (!lines.empty() && chance(25)) drop_last_ending(lines);
    return lines;
  }

  Lines edited(const Lines& from) {
    Lines to;
    for (const auto& line : from) {
      if (chance(8)) to.push_back(fresh_line());
      const int roll = static_cast<int>(below(100));
      if (roll < 10) continue;                        // removed
      to.push_back(roll < 20 ? fresh_line() : line);  // replaced or kept
    }
    if (chance(20)) to.push_back(fresh_line());
    if (!to.empty() && to.back().ends_with('\n') && chance(15)) drop_last_ending(to);
    if (to == from) to.insert(to.begin() + static_cast<long>(below(to.size() + 1)), fresh_line());
    return to;
  }

  static void drop_last_ending(Lines& lines) {
    auto& last = lines.back();
    last.erase(last.find_last_not_of("\r\n") + 1);
  }

 private:
  std::mt19937 random_;
  std::size_t next_id_ = 0;
  std::size_t ending_ = 0;
};

/// The lines of the old text a hunk covers, [begin, end) from 0.
struct Covered {
  std::size_t begin;
  std::size_t end;
};

std::vector<Covered> covered_lines(const Patch& patch) {
  std::vector<Covered> out;
  for (const Hunk& hunk : patch.hunks) {
    const std::size_t begin = hunk.old_range.start == 0 ? 0 : hunk.old_range.start - 1;
    out.push_back({begin, begin + hunk.old_range.count});
  }
  return out;
}

/// git insists that a hunk starting at line 1 fit at the top of the text,
/// and one without trailing context at its end (see the differences below):
/// changes there are left out of the comparison.
struct Anchors {
  bool top = false;
  bool bottom = false;
};

Anchors git_anchors(const Patch& patch) {
  Anchors anchors;
  if (!patch.hunks.empty()) {
    anchors.top = patch.hunks.front().old_range.start <= 1;
    const auto& lines = patch.hunks.back().lines;
    anchors.bottom = lines.empty() || lines.back().kind != LineKind::Context;
  }
  return anchors;
}

/// One random text, an edit of it made into hunks by git, and two texts to
/// apply them to besides the original.
struct Trial {
  Lines from;
  Lines to;
  std::string hunks;
  /// `from` changed away from the hunks, when that was possible.
  std::optional<Lines> moved;
  /// `from` with one line the hunks rely on changed.
  std::optional<Lines> stale;
};

/// Changes lines of `from` that no hunk covers, where git would still look
/// for the hunks.
std::optional<Lines> moved_text(TextMaker& maker, const Lines& from, const Patch& patch) {
  const auto covered = covered_lines(patch);
  const Anchors anchors = git_anchors(patch);
  auto outside_hunks = [&](std::size_t line) {
    for (const auto& c : covered) {
      if (line >= c.begin && line < c.end) return false;
    }
    return !(anchors.top && line < covered.front().begin) && !(anchors.bottom && line >= covered.back().end);
  };
  Lines moved = from;
  for (std::size_t i = moved.size(); i-- > 0;) {
    // A line inserted before line i lands after line i - 1, which must be
    // outside the hunks too.
    if (outside_hunks(i) && (i == 0 || outside_hunks(i - 1)) && maker.chance(30)) {
      if (maker.chance(50)) {
        moved.erase(moved.begin() + static_cast<long>(i));
      } else {
        moved.insert(moved.begin() + static_cast<long>(i), maker.fresh_line());
      }
    }
  }
  if (moved == from) return std::nullopt;
  return moved;
}

Lines stale_text(TextMaker& maker, const Lines& from, const Patch& patch) {
  std::vector<std::size_t> relied_on;
  for (const auto& c : covered_lines(patch)) {
    for (std::size_t line = c.begin; line < c.end; ++line) relied_on.push_back(line);
  }
  Lines stale = from;
  stale[relied_on[maker.below(relied_on.size())]].insert(0, "changed ");
  return stale;
}

TEST(GitApplyComparison, PatchesFromGitDiffGiveGitsResults) {
  if (!git_available()) GTEST_SKIP() << "git is not installed";
  constexpr int kContexts = 4;
  constexpr std::size_t kTrialsPerContext = 50;
  std::vector<Trial> trials;
  std::vector<TextMaker> makers;
  for (int context = 1; context <= kContexts; ++context) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i < kTrialsPerContext; ++i) {
      makers.emplace_back(static_cast<unsigned>(trials.size()));
      Trial trial;
      trial.from = makers.back().original();
      trial.to = makers.back().edited(trial.from);
      pairs.emplace_back(joined(trial.from), joined(trial.to));
      trials.push_back(std::move(trial));
    }
    const auto hunks = git_diff_each(pairs, context);
    for (std::size_t i = 0; i < kTrialsPerContext; ++i)
      trials[trials.size() - kTrialsPerContext + i].hunks = hunks[i];
  }

  std::vector<PatchOnText> moved_cases;
  std::vector<PatchOnText> stale_cases;
  for (std::size_t t = 0; t < trials.size(); ++t) {
    Trial& trial = trials[t];
    SCOPED_TRACE("trial " + std::to_string(t) + "\n" + trial.hunks);
    ASSERT_FALSE(trial.hunks.empty());
    EXPECT_EQ(our_apply(joined(trial.from), trial.hunks), joined(trial.to));
    if (trial.from.empty()) continue;
    const Patch patch = parse_patch(trial.hunks);
    trial.moved = moved_text(makers[t], trial.from, patch);
    if (trial.moved) moved_cases.push_back({joined(*trial.moved), trial.hunks});
    trial.stale = stale_text(makers[t], trial.from, patch);
    stale_cases.push_back({joined(*trial.stale), trial.hunks});
  }
  // The generator must keep exercising both comparisons.
  ASSERT_GT(moved_cases.size(), trials.size() / 3);
  ASSERT_GT(stale_cases.size(), trials.size() / 2);

  const auto git_moved = git_apply_each(moved_cases);
  const auto git_stale = git_apply_each(stale_cases);
  for (std::size_t i = 0; i < moved_cases.size(); ++i) {
    const auto& c = moved_cases[i];
    SCOPED_TRACE("changed elsewhere:\n" + c.text + "\npatch:\n" + c.hunks);
    const auto ours = our_apply(c.text, c.hunks);
    EXPECT_TRUE(ours.has_value());
    EXPECT_EQ(ours, git_moved[i]);
  }
  for (std::size_t i = 0; i < stale_cases.size(); ++i) {
    const auto& c = stale_cases[i];
    SCOPED_TRACE("stale:\n" + c.text + "\npatch:\n" + c.hunks);
    EXPECT_FALSE(our_apply(c.text, c.hunks));
    EXPECT_FALSE(git_stale[i]);
  }
}

/// What the patch tool makes of `hunks` sent as the model sends them: the
/// text normalised, parsed, refused when its header asks for more than
/// lines, and applied. Nothing when a hunk does not fit; a
/// text no file could hold when the patch does not parse.
constexpr std::string_view kHeaderRefused = "(patch refused: its header asks for more than lines)";

std::optional<std::string> tool_apply(std::string_view text, const std::string& hunks) {
  try {
    const std::string normalized = tools::normalize_patch("f", hunks);
    const Patch patch = parse_patch(normalized);
    if (!patch.file_changes.empty()) return std::string(kHeaderRefused);
    return apply_patch(text, patch).text;
  } catch (const Error& e) {
    return "(patch refused: " + e.full_text() + ")";
  }
}

/// `hunks` with the blank of each empty context line stripped, as most
/// models write them: every line of a single blank becomes an empty line.
std::string empty_context_lines_stripped(const std::string& hunks) {
  std::string out;
  for (std::size_t at = 0; at < hunks.size();) {
    const std::size_t end = std::min(hunks.find('\n', at), hunks.size() - 1) + 1;
    const std::string_view line(hunks.data() + at, end - at);
    out += line == " \n" ? "\n" : line;
    at = end;
  }
  return out;
}

// Diffs that `git diff` makes of small real-looking files, sent to the patch
// tool as hunks alone, the way the model sends them: on the file they were
// made from and on one changed since, the tool writes the bytes `git apply`
// writes, or refuses where git refuses. The rows are the shapes that trimming
// and placement can get wrong: a last hunk line that is empty or ends in
// blanks, a tab or a carriage return, diffs without context, hunks at the
// edges of a file that changed elsewhere, and empty context lines sent as
// empty lines (git and the tool both read them by the hunk's counts). The
// last rows send the diff whole, as `git diff` prints it, with its
// "diff --git", "index" and mode lines before "---".
TEST(GitApplyComparison, RealDiffsThroughThePatchToolGiveGitsBytes) {
  if (!git_available()) GTEST_SKIP() << "git is not installed";
  const std::string c_file = std::string("#include <stdio.h>\n\n") +
                             "int main(void) {\n  puts(\"hi\");\n  return 0;\n}\n\n" +
                             "int helper(void) { return 1; }\n";
  const std::string two_functions =
      "int a(void) {\n  work_a();\n  return 0;\n}\n\nint b(void) {\n  work_b();\n  return 0;\n}\n";
  const std::string third_function = "\nint c(void) {\n  work_c();\n  return 0;\n}\n";
  const std::string new_first_function = "int z(void) {\n  work_z();\n  return 0;\n}\n\n";
  const std::string numbered = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n";
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    int context;
    /// How git's patch ends, so that the row keeps testing what it names.
    std::string patch_ends_with;
    /// The file as it is when the patch comes, when it changed since the
    /// diff was made.
    std::optional<std::string> current = std::nullopt;
    /// Sent with its empty context lines as empty lines.
    bool stripped = false;
    /// Sent as `git diff` prints it, header and all; with a mode change, the
    /// new file made executable.
    enum class Whole { No, Yes, WithModeChange } whole = Whole::No;
  };
  using Whole = Case::Whole;
  const Case cases[] = {
      {"last context line empty", c_file, std::string(c_file).replace(c_file.find("hi"), 2, "hello"), 3,
       "}\n \n"},
      {"-U1, last context line empty", "a\nb\n\nc\n", "a\nB\n\nc\n", 1, "+B\n \n"},
      {"last added line ends in blanks", "x1\nx2\nx3\n", "x1\nx2\nx3\nend  \n", 3, "+end  \n"},
      {"last added line ends in a tab", "x1\nx2\nx3\n", "x1\nx2\nx3\nend\t\n", 3, "+end\t\n"},
      {"last added line only indentation", "{\n  a();\n", "{\n  a();\n\t\t\n", 3, "+\t\t\n"},
      {"last removed line only blanks", "x1\nx2\n   \n", "x1\nx2\n", 3, "-   \n"},
      {"CRLF file, last line changed", "a\r\nb\r\nc\r\n", "a\r\nb\r\nC\r\n", 3, "+C\r\n"},
      {"-U1, CRLF file, last context line", "a\r\nb\r\nc\r\nd\r\n", "a\r\nB\r\nc\r\nd\r\n", 1, " c\r\n"},
      {"-U1, CRLF file, last context line empty", "a\r\nb\r\n\r\nc\r\n", "a\r\nB\r\n\r\nc\r\n", 1, " \r\n"},
      {"-U0, blank-only line removed", "a\n  \nb\n\nc\n", "a\nb\n\nc\n", 0, "-  \n"},
      {"-U0, several hunks, last adds a tab-only line", "a\n\nb\n\nc\n", "A\n\nb\n\nc\n\t\n", 0, "+\t\n"},
      {"-U1, hunks in the middle, file changed above", numbered, "l1\nl2\nL3\nl4\nl5\nl6\nl7\nL8\nl9\nl10\n",
       1, " l9\n", "l0\n" + numbered},
      {"last line without line ending gets blanks", "a\nb", "a\nb  ", 3, "\\ No newline at end of file\n"},
      // Appending at the end of a file that grew a look-alike above since:
      // the hunk's context stands where its header points, but git, and we,
      // put it at the end.
      {"end of file appended, file changed above", two_functions, two_functions + third_function, 2, "+}\n",
       new_first_function + two_functions},
      {"end of file changed, file grew below", numbered,
       std::string(numbered).replace(numbered.find("l10"), 3, "L10"), 3, "+L10\n", numbered + "l11\n"},
      {"start of file changed, file grew above", numbered, "L1\n" + numbered.substr(3), 3, " l4\n",
       "l0\n" + numbered},
      {"empty context lines as empty lines", two_functions,
       std::string(two_functions).replace(two_functions.find("work_a"), 6, "work_A"), 4, " int b(void) {\n",
       std::nullopt, true},
      {"empty context lines as empty lines, file changed above", two_functions,
       std::string(two_functions).replace(two_functions.find("work_b"), 6, "work_B"), 5, " }\n",
       new_first_function + two_functions, true},
      {"-U1, a hunk ending in an empty context line as an empty line, then the next hunk",
       "a\nb\n\nc\nd\ne\nf\ng\n", "a\nB\n\nc\nd\ne\nF\ng\n", 1, "+F\n g\n", std::nullopt, true},
      {"-U1, a hunk of empty context lines on both sides as empty lines, then the next hunk",
       "a\n\nb\n\nc\nd\ne\nf\n", "a\n\nB\n\nc\nd\ne\nF\n", 1, "+F\n", std::nullopt, true},
      {"-U2, empty lines on both sides of the change as empty lines, file grew below", "a\n\nb\n\nc\n",
       "a\n\nB\n\nc\n", 2, " c\n", "a\n\nb\n\nc\nmore\n", true},
      {"last context line empty, as an empty line", c_file,
       std::string(c_file).replace(c_file.find("hi"), 2, "hello"), 3, "}\n \n", std::nullopt, true},
      {"-U1, last context line empty, as an empty line, file grew below", "a\nb\n\nc\n", "a\nB\n\nc\n", 1,
       "+B\n \n", "a\nb\n\nc\nmore\n", true},
      {"as git prints it: a modification", numbered,
       std::string(numbered).replace(numbered.find("l5"), 2, "L5"), 3, " l8\n", std::nullopt, false,
       Whole::Yes},
      {"as git prints it: a modification, file changed above", numbered,
       std::string(numbered).replace(numbered.find("l5"), 2, "L5"), 3, " l8\n", "l0\n" + numbered, false,
       Whole::Yes},
      {"as git prints it: last context line empty", c_file,
       std::string(c_file).replace(c_file.find("hi"), 2, "hello"), 3, "}\n \n", std::nullopt, false,
       Whole::Yes},
      {"as git prints it: last context line empty, as an empty line", c_file,
       std::string(c_file).replace(c_file.find("hi"), 2, "hello"), 3, "}\n \n", std::nullopt, true,
       Whole::Yes},
      {"as git prints it: a mode line", numbered, std::string(numbered).replace(numbered.find("l9"), 2, "L9"),
       3, "+L9\n l10\n", std::nullopt, false, Whole::WithModeChange},
  };
  std::vector<PatchOnText> on_texts[2];  // with context, without
  std::vector<std::pair<std::size_t, std::size_t>> where;
  std::vector<std::string> to_tool;  // per case, the text the tool gets
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hunks = git_diff_each({{c.from, c.to}}, c.context).front();
    EXPECT_TRUE(hunks.ends_with(c.patch_ends_with)) << hunks;
    if (c.stripped) {
      EXPECT_NE(empty_context_lines_stripped(hunks), hunks) << "no empty context line to strip";
    }
    auto& group = on_texts[c.context == 0 ? 1 : 0];
    where.emplace_back(c.context == 0 ? 1 : 0, group.size());
    PatchOnText for_git{c.current.value_or(c.from), c.stripped ? empty_context_lines_stripped(hunks) : hunks};
    to_tool.push_back(for_git.hunks);
    if (c.whole != Whole::No) {
      // The tool gets git's text whole; git gets the same header lines
      // under its own file names.
      const std::string printed = git_diff_printed(c.from, c.to, c.context, c.whole == Whole::WithModeChange);
      EXPECT_TRUE(printed.starts_with("diff --git a/old/t b/new/t\n")) << printed;
      EXPECT_TRUE(printed.ends_with(hunks)) << printed;
      EXPECT_NE(printed.find("\nindex "), std::string::npos) << printed;
      EXPECT_EQ(printed.find("\nold mode 100644\nnew mode 100755\n") != std::string::npos,
                c.whole == Whole::WithModeChange)
          << printed;
      const std::size_t header_end = printed.find('\n') + 1;
      for_git.extended_header = printed.substr(header_end, printed.find("\n--- ") + 1 - header_end);
      to_tool.back() = c.stripped ? empty_context_lines_stripped(printed) : printed;
    }
    group.push_back(std::move(for_git));
  }
  const std::vector<std::optional<std::string>> git[2] = {git_apply_each(on_texts[0]),
                                                          git_apply_each(on_texts[1], {"--unidiff-zero"})};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto [group, index] = where[i];
    const std::string& text = on_texts[group][index].text;
    const std::string& sent = to_tool[i];
    const std::optional<std::string>& gits = git[group][index];
    SCOPED_TRACE(std::string(c.name) + "\npatch:\n" + sent);
    if (!c.current) {
      EXPECT_EQ(gits, c.to);
    }
    // git changes the mode as well; the tool changes no mode and refuses
    // the whole patch (see GitHeaderFormsAreRefusedByThePatchTool).
    const std::optional<std::string> expected =
        c.whole == Whole::WithModeChange ? std::optional<std::string>(kHeaderRefused) : gits;
    EXPECT_EQ(tool_apply(text, sent), expected);
    // Blank lines around the patch text change nothing.
    EXPECT_EQ(tool_apply(text, "\n  \n" + sent + "\n\n"), expected);
  }
}

/// A repository's files (outside .git): each path's bytes and whether it is
/// executable, or a symbolic link's target.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const std::filesystem::path& repo) {
  Tree tree;
  namespace stdfs = std::filesystem;
  for (auto it = stdfs::recursive_directory_iterator(repo); it != stdfs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = stdfs::relative(it->path(), repo).string();
    if (it->is_symlink()) {
      tree[name] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      const bool executable = (it->status().permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
      tree[name] = (executable ? "(x) " : "") + read_text(it->path());
    }
  }
  return tree;
}

/// Runs git in a scratch repository and fails the test if git does.
std::string git_in(const std::filesystem::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "user.name=t", "-c", "user.email=t@example.com"});
  const auto result = run_git(repo, args);
  EXPECT_TRUE(result.success()) << result.err.bytes;
  return result.out.bytes;
}

// The forms of `git diff` whose header asks for more than new lines in one
// file, made by real git in a scratch repository: `git apply` renames,
// copies, deletes or changes the mode; the patch tool does none of that and
// refuses the patch by name with nothing written, where it once answered
// "patched" for a rename or mode change that it never made, edited a copy's
// source in place or emptied a file it was asked to delete. A marker of a
// missing line ending before more lines is refused by both.
TEST(GitApplyComparison, GitHeaderFormsAreRefusedByThePatchTool) {
  if (!git_available()) GTEST_SKIP() << "git is not installed";
  const std::string text = "a\nb\nc\nd\ne\nf\n";
  struct Case {
    const char* name;
    /// Shell-free steps on the committed file "f", run in the repository.
    std::vector<std::vector<std::string>> steps;
    /// Arguments of `git diff` that print the change.
    std::vector<std::string> diff;
    /// The path the tool is called with.
    std::string path;
    /// What the repository holds after `git apply` (nothing: git refuses).
    std::optional<Tree> git;
    /// Words of the tool's refusal.
    std::string refusal;
    /// A patch written by hand instead of the steps.
    std::string patch = {};
  };
  const Tree base = {{"f", text}};
  const std::string changed = "a\nb\nC\nd\ne\nf\n";
  const Case cases[] = {
      {"rename only",
       {{"mv", "f", "g"}},
       {"diff", "--cached", "-M"},
       "f",
       Tree{{"g", text}},
       "patch renames f to g, which apply_patch does not do"},
      {"rename only, called with the new name",
       {{"mv", "f", "g"}},
       {"diff", "--cached", "-M"},
       "g",
       Tree{{"g", text}},
       "patch renames f to g"},
      {"mode only",
       {{"update-index", "--chmod=+x", "f"}},
       {"diff", "--cached"},
       "f",
       Tree{{"f", "(x) " + text}},
       "patch changes the file's mode from 100644 to 100755"},
      {"mode and lines",
       {{"write:f", changed}, {"add", "f"}, {"update-index", "--chmod=+x", "f"}},
       {"diff", "--cached"},
       "f",
       Tree{{"f", "(x) " + changed}},
       "patch changes the file's mode"},
      {"copy",
       {{"write:g", changed}, {"add", "g"}},
       {"diff", "--cached", "-C", "--find-copies-harder"},
       "f",
       Tree{{"f", text}, {"g", changed}},
       "patch copies f to g, which apply_patch does not do"},
      {"delete", {{"rm", "-q", "f"}}, {"diff", "--cached"}, "f", Tree{}, "patch deletes the file"},
      {"marker of a missing line ending before more lines",
       {},
       {},
       "f",
       std::nullopt,
       "parse unified diff patch",
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n b\n\\ No newline at end of file\n c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto repo = dir.path() / "repo";
    std::filesystem::create_directories(repo);
    git_in(repo, {"init", "-q"});
    write_text(repo / "f", text);
    git_in(repo, {"add", "f"});
    git_in(repo, {"commit", "-q", "-m", "base"});
    std::string patch = c.patch;
    if (patch.empty()) {
      for (const auto& step : c.steps) {
        if (step.front().starts_with("write:")) {
          write_text(repo / step.front().substr(6), step.at(1));
        } else {
          git_in(repo, step);
        }
      }
      patch = git_in(repo, c.diff);
      git_in(repo, {"reset", "-q", "--hard"});
      git_in(repo, {"clean", "-q", "-f"});
    }
    ASSERT_EQ(tree_of(repo), base) << patch;
    write_text(dir.path() / "p", patch);

    // The tool first, on the repository as committed.
    config::RuntimeConfig settings;
    const nlohmann::json args = {{"path", c.path}, {"patch", patch}};
    tools::ToolRunResult result;
    try {
      result = tools::apply_patch(settings, repo, args.dump());
    } catch (const Error& e) {
      result = tools::ToolRunResult{false, e.full_text(), ""};
    }
    EXPECT_FALSE(result.ok) << patch;
    EXPECT_NE(result.summary.find(c.refusal), std::string::npos) << result.summary;
    EXPECT_EQ(result.summary.find("patched"), std::string::npos) << result.summary;
    EXPECT_EQ(tree_of(repo), base);

    // Then git, on the same files.
    const auto applied = run_git(repo, {"apply", dir.path().string() + "/p"});
    EXPECT_EQ(applied.success(), c.git.has_value()) << applied.err.bytes;
    EXPECT_EQ(tree_of(repo), c.git.value_or(base));
  }
}

// Each row is a patch (after a file header) on which our rules and git's
// part ways: what git does, and what we do instead.
TEST(GitApplyComparison, DifferencesFromGitApply) {
  if (!git_available()) GTEST_SKIP() << "git is not installed";
  struct Case {
    const char* name;
    std::string text;
    std::string patch;
    std::optional<std::string> git;
    /// Our result; "parse error" when we refuse the patch itself.
    std::string ours;
  };
  const Case cases[] = {
      // The lines fit one line before and one line after the hunk's place:
      // git tries after first, we before.
      {"search order", "m\nx\nm\nx\nm\n", "@@ -2,3 +2,3 @@\n m\n-x\n+Y\n m\n", "m\nx\nm\nY\nm\n",
       "m\nY\nm\nx\nm\n"},
      // git holds every hunk that starts at line 1 to the top of the text,
      // we only one without context before its change.
      {"hunk at line 1 with context on both sides after lines were added above", "new\na\nb\nc\n",
       "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", std::nullopt, "new\na\nB\nc\n"},
      // git holds a hunk without context to the end of the text unless told
      // that the diff was made without context; we look for it.
      {"hunk without context away from the end", "a\nb\nc\n", "@@ -2 +2 @@\n-b\n+B\n", std::nullopt,
       "a\nB\nc\n"},
      // git stops reading a hunk when its counts are met and ignores the rest.
      {"more lines than the header counts", "a\nb\nc\nd\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n d\n",
       "a\nB\nc\nd\n", "parse error"},
      {"text after the last hunk", "a\nb\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\ngarbage\n", "a\nB\nc\n",
       "parse error"},
      // Not differences, kept beside them: git sorts nothing and applies
      // hunks out of order all the same, and so do we.
      {"hunks out of order", "a\nb\nc\nd\ne\nf\ng\n",
       "@@ -5,3 +5,3 @@\n e\n-f\n+F\n g\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", "a\nB\nc\nd\ne\nF\ng\n",
       "a\nB\nc\nd\ne\nF\ng\n"},
      // Both refuse a hunk over lines that an earlier hunk changed.
      {"overlapping hunks", "a\nb\nc\nd\ne\n",
       "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n@@ -3,3 +3,3 @@\n c\n-d\n+D\n e\n", std::nullopt,
       "error applying hunk #2"},
      // Header ranges that overlap mean nothing once the lines are found
      // elsewhere: a patch made for an older text, whose hunks moved apart.
      {"header ranges overlapping, hunks apart in the text", "a\nb\nc\nx\ny\nd\ne\nf\n",
       "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n@@ -2,3 +2,3 @@\n d\n-e\n+E\n f\n", "a\nB\nc\nx\ny\nd\nE\nf\n",
       "a\nB\nc\nx\ny\nd\nE\nf\n"},
  };
  std::vector<PatchOnText> on_texts;
  for (const auto& c : cases) on_texts.push_back({c.text, c.patch});
  const auto git = git_apply_each(on_texts);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(git[i], c.git);
    std::string ours;
    try {
      const auto result = apply_patch(c.text, parse_patch("--- a/f\n+++ b/f\n" + c.patch));
      ours = result.ok() ? *result.text : result.failure_text();
    } catch (const Error&) {
      ours = "parse error";
    }
    EXPECT_EQ(ours, c.ours);
  }

  // git takes a second "+++" line (naming the same file: git's file names
  // here are "t" and the case's position) as the name once more.
  const std::string twice = "+++ b/t0\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n";
  EXPECT_EQ(git_apply_each({{"a\nb\nc\n", twice}}).front(), "a\nB\nc\n");
  EXPECT_THROW(parse_patch("--- a/f\n+++ b/f\n" + twice), Error);
}

}  // namespace
}  // namespace kelvane::diff
