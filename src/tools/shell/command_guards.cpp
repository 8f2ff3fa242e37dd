#include "tools/shell/command_guards.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <span>
#include <system_error>
#include <vector>

#include "error/error.hpp"
#include "fs/path_components.hpp"
#include "text/unicode.hpp"
#include "tools/workspace_paths.hpp"

namespace kelvane::tools {
namespace {

struct RejectedPattern {
  std::string_view pattern;
  std::string_view reason;
};

// Tried in this order; the first match gives the reason.
constexpr std::array<RejectedPattern, 12> kRejectedPatterns{{
    {"sudo", "sudo is blocked in autonomous mode"},
    {"git reset --hard", "git reset --hard discards workspace state"},
    {"git clean -fd", "git clean can delete untracked files"},
    {"git clean -xdf", "git clean can delete untracked files"},
    {"shutdown", "system shutdown commands are blocked"},
    {"reboot", "system reboot commands are blocked"},
    {"poweroff", "system power commands are blocked"},
    {"halt", "system halt commands are blocked"},
    {"rm -rf /", "recursive root deletion is blocked"},
    {"mkfs", "disk formatting commands are blocked"},
    {"diskutil erase", "disk erase commands are blocked"},
    {"dd if=", "raw disk writes are blocked"},
}};

constexpr std::array<std::string_view, 15> kRiskySubstrings{
    "curl ",    "wget ",       "ssh ",           "scp ",          "rsync ",
    "chmod ",   "chown ",      "brew ",          "npm install",   "pnpm install",
    "yarn add", "pip install", "uv pip install", "cargo install", "launchctl ",
};

constexpr std::array<std::string_view, 16> kMutatingSubstrings{
    ">",          ">>",        "touch ",   "mkdir ",  "mv ",       "cp ",      "rm ",       "cargo build",
    "cargo test", "cargo run", "npm test", "npm run", "pnpm test", "pnpm run", "yarn test", "make ",
};

// Matched at the start of the command only; "pwd" and "ls" deliberately
// carry no trailing blank.
constexpr std::array<std::string_view, 18> kReadOnlyPrefixes{
    "pwd",         "ls",         "find ",    "rg ",     "grep ",    "sed -n",
    "awk ",        "git status", "git diff", "git log", "git show", "cargo metadata",
    "cargo check", "cat ",       "head ",    "tail ",   "wc ",      "which ",
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

// --- The normalised reading -------------------------------------------------
//
// The refused and risky patterns are plain substrings, which a command can
// dodge by spelling: `rm -fr /x`, `git  reset --hard`, `s''udo`. The
// normalised reading is the command (already lower-cased) cut into simple
// commands of words, one line each with its words joined by one blank, and
// after each line the canonical spellings of the dangerous commands in it:
//
//   `rm` with recursive and force flags      ->  "rm -rf TARGET" per target
//                                                (a home directory as "/")
//   `git [global options] reset ... --hard`  ->  "git reset --hard"
//   `git [global options] clean` with force  ->  "git clean -fd"
//   `dd` with an `of=` or `if=` operand      ->  "dd if="
//
// Lines are joined by line feeds, which no pattern contains, so a pattern
// never matches across two commands.

using Words = std::vector<std::string>;
using Args = std::span<const std::string>;

bool is_command_separator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '\n' || c == '`';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Cuts `text` into simple commands. Quotes and backslashes are dropped
/// wherever they stand (so `s''udo` and `su\do` read as `sudo`), blanks
/// and tabs separate words, shell control characters separate commands,
/// and redirections are left out with their targets (`> /dev/null` names
/// no operand of the command).
std::vector<Words> split_simple_commands(std::string_view text) {
  std::vector<Words> commands(1);
  std::string word;
  bool skip_next_word = false;  // the next word is a redirection target
  auto end_word = [&] {
    if (word.empty()) return;
    if (skip_next_word) {
      skip_next_word = false;
    } else {
      commands.back().push_back(std::move(word));
    }
    word.clear();
  };
  auto end_command = [&] {
    end_word();
    skip_next_word = false;
    if (!commands.back().empty()) commands.emplace_back();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '\\') continue;
    if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == '<' || c == '>') {
      if (all_digits(word)) word.clear();  // the descriptor of `2>`
      end_word();
      while (i + 1 < text.size() && (text[i + 1] == '<' || text[i + 1] == '>' || text[i + 1] == '&')) ++i;
      skip_next_word = true;
    } else if (is_command_separator(c)) {
      end_command();
    } else {
      word += c;
    }
  }
  end_command();
  if (commands.back().empty()) commands.pop_back();
  return commands;
}

bool names_program(std::string_view word, std::string_view program) {
  const std::size_t slash = word.rfind('/');
  return (slash == std::string_view::npos ? word : word.substr(slash + 1)) == program;
}

/// True when `word` is `--NAME` or an abbreviation of it at least
/// `min_letters` letters long (both GNU rm and git accept unique prefixes).
bool is_long_option(std::string_view word, std::string_view name, std::size_t min_letters) {
  if (!word.starts_with("--")) return false;
  const std::string_view given = word.substr(2, word.find('=') - std::min<std::size_t>(word.find('='), 2));
  return given.size() >= min_letters && name.starts_with(given);
}

bool is_short_cluster(std::string_view word) { return word.size() >= 2 && word[0] == '-' && word[1] != '-'; }

/// A home directory (`~`, `~user`, `$HOME`, `${HOME}`, lower-cased here)
/// as a deletion target is read as the root: losing it is no smaller.
std::string rm_target(std::string_view operand) {
  for (std::string_view home : {"$home", "${home}"}) {
    if (operand.substr(0, home.size()) == home &&
        (operand.size() == home.size() || operand[home.size()] == '/')) {
      return "/";
    }
  }
  if (!operand.empty() && operand[0] == '~') return "/";
  return std::string(operand);
}

void add_rm_readings(Args args, std::string& out) {
  bool recursive = false;
  bool force = false;
  bool options_done = false;
  Words operands;
  for (const auto& a : args) {
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a.size() > 2 && a.substr(0, 2) == "--") {
      recursive = recursive || is_long_option(a, "recursive", 1);
      force = force || is_long_option(a, "force", 1);
    } else if (!options_done && is_short_cluster(a)) {
      recursive = recursive || contains(a, "r");  // `-R` is lower-cased already
      force = force || contains(a, "f");
    } else {
      operands.push_back(a);
    }
  }
  if (!recursive || !force) return;
  for (const auto& o : operands) out += "\nrm -rf " + rm_target(o);
}

/// Index of git's subcommand in `args`, past its global options.
std::size_t git_subcommand_index(Args args) {
  // Global options that take their value as the next word (the words are
  // lower-cased, so `-C dir` arrives as `-c dir`, like `-c key=value`).
  constexpr std::array<std::string_view, 7> kWithValue{
      "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix", "--attr-source"};
  std::size_t i = 0;
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i] != "--") {
    const bool takes_next = std::find(kWithValue.begin(), kWithValue.end(), args[i]) != kWithValue.end();
    i += takes_next ? 2 : 1;
  }
  if (i < args.size() && args[i] == "--") ++i;
  return i;
}

void add_git_readings(Args args, std::string& out) {
  const std::size_t sub = git_subcommand_index(args);
  if (sub >= args.size()) return;
  const std::string& name = args[sub];
  bool hard = false;
  bool force = false;
  for (std::size_t i = sub + 1; i < args.size() && args[i] != "--"; ++i) {
    const std::string& a = args[i];
    hard = hard || is_long_option(a, "hard", 2);
    force = force || is_long_option(a, "force", 1);
    if (is_short_cluster(a)) {
      // In `git clean`, `-e` takes the rest of its cluster as a pattern.
      const std::string_view flags = std::string_view(a).substr(0, a.find('e'));
      force = force || contains(flags, "f");
    }
  }
  if (name == "reset" && hard) out += "\ngit reset --hard";
  if (name == "clean" && force) out += "\ngit clean -fd";
}

void add_dd_readings(Args args, std::string& out) {
  const bool writes = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.substr(0, 3) == "of=" || a.substr(0, 3) == "if=";
  });
  if (writes) out += "\ndd if=";
}

std::string normalised_reading(std::string_view lower) {
  std::string out;
  for (const Words& words : split_simple_commands(lower)) {
    if (!out.empty()) out += '\n';
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) out += ' ';
      out += words[i];
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      const Args rest = Args(words).subspan(i + 1);
      if (names_program(words[i], "rm")) add_rm_readings(rest, out);
      if (names_program(words[i], "git")) add_git_readings(rest, out);
      if (names_program(words[i], "dd")) add_dd_readings(rest, out);
    }
  }
  return out;
}

/// The command lower-cased (ASCII letters only) and its normalised reading.
struct Readings {
  std::string written;
  std::string normalised;

  explicit Readings(std::string_view command)
      : written(text::ascii_lower(command)), normalised(normalised_reading(written)) {}

  bool contain(std::string_view part) const { return contains(written, part) || contains(normalised, part); }
};

/// Whether a needle is in the trimmed, lower-cased command `lower` or in
/// its normalised reading: the one test of the risky substrings, whoever
/// asks.
bool mentions_any(std::string_view lower, const Readings& r, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
    return contains(lower, needle) || contains(r.normalised, needle);
  });
}

std::optional<std::string_view> rejected_reason(const Readings& r) {
  for (const auto& row : kRejectedPatterns) {
    if (r.contain(row.pattern)) return row.reason;
  }
  return std::nullopt;
}

// --- The workspace escape check ---------------------------------------------

// A `cd` at the start of a line or after `&&`, `;` or `||`; group 1 is its
// target. Blanks are Unicode White_Space: RE2's `\s` knows ASCII only.
constexpr const char* kCdPattern =
    R"((?m)(?:^|&&|;|\|\|)[\t\n\x0B\f\r \x{85}\p{Z}]*cd[\t\n\x0B\f\r \x{85}\p{Z}]+((?:"[^"]+"|'[^']+'|[^;&|]+)))";

constexpr std::string_view kPushdReason = "shell commands may not use pushd/popd to change directory";
constexpr std::string_view kSubstitutionReason =
    "shell commands may not use command substitution in cd targets";
constexpr std::string_view kImplicitDirectoryReason =
    "shell commands may not change to an implicit or previous directory";

std::string outside_reason(std::string_view target) {
  return "shell command changes directory outside the workspace: " + std::string(target);
}

/// The target as written: trimmed, one pair of enclosing quotes removed,
/// trimmed again.
std::string_view cd_target(std::string_view captured) {
  std::string_view t = text::trim(captured);
  if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    t = text::trim(t.substr(1, t.size() - 2));
  }
  return t;
}

}  // namespace

std::optional<std::string_view> rejected_command_reason(std::string_view command) {
  return rejected_reason(Readings(command));
}

bool shell_command_mentions_any(std::string_view command, std::span<const std::string_view> needles) {
  const std::string_view trimmed = text::trim(command);
  if (trimmed.empty()) return false;
  return mentions_any(text::ascii_lower(trimmed), Readings(command), needles);
}

ShellCommandClass classify_shell_command(std::string_view command) {
  const Readings readings(command);
  if (rejected_reason(readings)) return ShellCommandClass::Blocked;
  const std::string_view trimmed = text::trim(command);
  if (trimmed.empty()) return ShellCommandClass::ReadOnly;
  const std::string lower = text::ascii_lower(trimmed);
  if (mentions_any(lower, readings, kRiskySubstrings)) return ShellCommandClass::Risky;
  if (contains_any(lower, kMutatingSubstrings)) return ShellCommandClass::WorkspaceMutating;
  const bool read_only = std::any_of(kReadOnlyPrefixes.begin(), kReadOnlyPrefixes.end(),
                                     [&](std::string_view p) { return lower.starts_with(p); });
  return read_only ? ShellCommandClass::ReadOnly : ShellCommandClass::WorkspaceMutating;
}

std::optional<std::string> workspace_escape_reason(const std::filesystem::path& root,
                                                   std::string_view command) {
  const std::string lower = text::ascii_lower(command);
  if (contains(lower, "pushd") || contains(lower, "popd")) return std::string(kPushdReason);
  if (contains(lower, "$(") || contains(lower, "`")) return std::string(kSubstitutionReason);

  static const RE2 cd_expression(kCdPattern);
  if (!cd_expression.ok()) throw Error(cd_expression.error()).context("compile workspace cd guard");

  std::error_code ec;
  const std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
  if (ec) {
    throw Error(ec.message(), OsErrorMarker(ec.value()))
        .context("canonicalize " + text::utf8_lossy(root.native()));
  }

  // Matched on the command as written: only a lower-case `cd` is found.
  const re2::StringPiece whole(command.data(), command.size());
  std::size_t pos = 0;
  std::array<re2::StringPiece, 2> groups;
  while (pos <= whole.size() &&
         cd_expression.Match(whole, pos, whole.size(), RE2::UNANCHORED, groups.data(), groups.size())) {
    pos = static_cast<std::size_t>(groups[0].data() - whole.data()) + groups[0].size();
    const std::string_view target = cd_target(std::string_view(groups[1].data(), groups[1].size()));
    if (target.empty() || target == "-") return std::string(kImplicitDirectoryReason);
    if (target.front() == '~' || contains(target, "$")) return outside_reason(target);
    const std::filesystem::path target_path(target);
    const std::filesystem::path resolved =
        canonicalize_or_anchor(target_path.is_absolute() ? target_path : root / target_path);
    if (!fs::path_starts_with(resolved.native(), canonical_root.native())) return outside_reason(target);
  }
  return std::nullopt;
}

}  // namespace kelvane::tools
