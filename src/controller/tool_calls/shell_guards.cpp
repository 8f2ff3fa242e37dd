/*
 * Judges "bash" calls by their text and builds the results that stand in for calls not run. The
 * command is first taken from the arguments and trimmed to a key. Substring tables and a small
 * scan for redirections then say whether a command seems to change files, or to verify work before
 * any edit. Nothing is remembered between calls: what was inspected or edited comes in as
 * parameters.
 */
#include "controller/tool_calls/shell_guards.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "controller/tool_calls/structured_result.hpp"
#include "controller/tool_calls/tool_arguments.hpp"
#include "json/nlohmann_bridge.hpp"
#include "text/unicode.hpp"
#include "tools/tool_args.hpp"

namespace kelvane::controller {
namespace {

// A trailing blank asks for something after the word, so "rm " does not match "rmdir x". Nothing
// is asked of what stands before it, so "scp a b" matches through "cp ".
constexpr std::array<std::string_view, 11> kWorkspaceChangingCommands = {
    "cargo init", "cargo new", "git init", "mkdir ", "touch ",  "cp ",
    "mv ",        "rm ",       "sed -i",   "tee ",   "install "};

// Compared with the whole target: "2>&1" leaves "&1" after the '>' and is harmless, while "&1.log"
// would count as a file.
constexpr std::array<std::string_view, 5> kHarmlessRedirectTargets = {"&1", "&2", "/dev/null", "/dev/stdout",
                                                                      "/dev/stderr"};

// The blank in "add " keeps "address" from matching; the other words match inside longer ones, as
// "fix" does in "prefix".
constexpr std::array<std::string_view, 11> kEditRequestWords = {
    "replace",   "rewrite", "edit", "modify",        "update",    "fix",
    "implement", "create",  "add ", "after editing", "after edit"};

constexpr std::array<std::string_view, 17> kVerificationCommands = {
    "cargo build", "cargo check",  "cargo test",    "cargo run",         "pytest",        "python -m pytest",
    "npm test",    "npm run test", "npm run build", "pnpm test",         "pnpm run test", "pnpm run build",
    "yarn test",   "yarn build",   "go test",       "cargo fmt --check", "cargo clippy"};

// Only `text` is lowered, so the needles must be written in lower case to match at all.
template <std::size_t N>
bool lowered_contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  const std::string lowered = text::ascii_lower(text);
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return lowered.find(needle) != std::string::npos; });
}

/// `s` split at runs of Unicode White_Space.
std::vector<std::string_view> whitespace_tokens(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    // `decode_one` moves `pos` past the character, so its first byte is kept here; a token then
    // ends before a blank of several bytes, not inside it.
    const std::size_t here = pos;
    const char32_t c = text::decode_one(s, pos);
    const bool blank = text::is_unicode_whitespace(c);
    if (blank && start != std::string_view::npos) {
      tokens.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = here;
    }
  }
  // A token that runs to the end of the text has no blank after it to close it.
  if (start != std::string_view::npos) tokens.push_back(s.substr(start));
  return tokens;
}

// Takes off every quote at either end, paired or not: "'out.txt" and "'out.txt'" both give
// "out.txt".
std::string_view strip_quotes(std::string_view s) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

/// True when some redirection in the command writes to a file.
bool redirects_into_a_file(std::string_view command) {
  const std::vector<std::string_view> tokens = whitespace_tokens(command);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    // Looked for apart from the single '>', since cutting ">>log" after its first '>' would leave
    // ">log" as the target. Example: "echo a >> log" has the token ">>" with nothing behind it, so
    // the next word "log" is the target and the answer is true; "ls 2>/dev/null" gives "/dev/null"
    // and the scan goes on.
    const std::size_t append = token.find(">>");
    const std::size_t write = token.find('>');
    if (write == std::string_view::npos) continue;
    std::string_view target =
        text::trim(append != std::string_view::npos ? token.substr(append + 2) : token.substr(write + 1));
    if (target.empty()) {
      // "cmd > file": the target is the next word.
      if (i + 1 == tokens.size()) return true;
      target = tokens[i + 1];
    }
    target = strip_quotes(target);
    if (std::find(kHarmlessRedirectTargets.begin(), kHarmlessRedirectTargets.end(), target) ==
        kHarmlessRedirectTargets.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> bash_command_argument(const nlohmann::json& arguments) {
  if (json::is_object(arguments)) {
    // An object is judged by its "command" member alone; if that is missing or not a string, the
    // array form is not tried.
    const std::string* command = json::string_member(arguments, "command");
    if (command == nullptr) return std::nullopt;
    return *command;
  }
  if (auto positional = read_array_form<tools::BashArgs>(arguments)) return std::move(positional->command);
  return std::nullopt;
}

std::optional<std::string> bash_command_key(const nlohmann::json& arguments) {
  const std::optional<std::string> command = bash_command_argument(arguments);
  if (!command) return std::nullopt;
  const std::string_view trimmed = text::trim(*command);
  if (trimmed.empty()) return std::nullopt;
  // Copied, because `trimmed` is a view into the local `command`. "  ls -la " and "ls -la" share
  // one key, while case and inner spacing still tell commands apart.
  return std::string(trimmed);
}

bool bash_likely_mutates_workspace(std::string_view command) {
  return lowered_contains_any(command, kWorkspaceChangingCommands) || redirects_into_a_file(command);
}

bool prompt_likely_requires_workspace_edits(std::string_view prompt) {
  return lowered_contains_any(prompt, kEditRequestWords);
}

bool should_block_pre_edit_verification_bash(std::string_view prompt, std::string_view command_key,
                                             bool inspected_workspace, bool edited_workspace) {
  // An edit lifts the block for good, and without an inspection there is none yet. With the prompt
  // "Fix the parser", an inspected and unedited workspace and the key "cargo test -q", all tests
  // pass and the command is blocked.
  if (edited_workspace || !inspected_workspace) return false;
  if (!prompt_likely_requires_workspace_edits(prompt)) return false;
  return lowered_contains_any(command_key, kVerificationCommands);
}

// Reported as a success, since the same command already succeeded; "skipped" in the details tells
// the model it did not run again.
tools::ToolRunResult duplicate_bash_result(std::string_view command_key) {
  return structured_success(
      "bash", "skipped duplicate bash command",
      tools::Details{
          {"skipped", true},
          {"reason",
           "duplicate successful bash command skipped because no file-edit tool changed the workspace"},
          {"command", command_key}});
}

// A failure, unlike the duplicate's result, with guidance on what to do first.
tools::ToolRunResult premature_verification_bash_result(std::string_view command_key) {
  return structured_failure(
      "bash", "verification bash command blocked until a file edit occurs",
      tools::Details{
          {"skipped", true},
          {"reason",
           "read-only inspection has happened, but no file-edit tool has changed the workspace yet"},
          {"command", command_key},
          {"guidance", "edit the relevant file first, then verify the result"}});
}

}  // namespace kelvane::controller
