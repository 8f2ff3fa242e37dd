/*
 * Checks how a bash call is judged from its text: a key is drawn from the parsed arguments, the
 * command is tested for changes to the workspace, and a verification command may be held back
 * until something was edited. Two further functions turn a skipped and a refused command into
 * result documents, compared here byte for byte. The judgements match patterns and do not parse
 * shell syntax, so some harmless commands count as changes. The tests share no state.
 */
#include "controller/tool_calls/shell_guards.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "controller/tool_calls/tool_arguments.hpp"

namespace kelvane::controller {
namespace {

// The key is the command trimmed at both ends, Unicode blanks included, with its case kept: "
// cargo test\n" and "cargo test" share a key, "Cargo test" has another. A blank, missing or
// non-string command has no key. The bare text ls is no JSON, so it parses to a string that holds
// no command field.
TEST(ShellGuards, CommandKey) {
  struct Case {
    const char* arguments;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"command":"cargo test"})", "cargo test"},
      {R"({"command":"  cargo test\n"})", "cargo test"},
      {R"({"command":"Cargo test"})", "Cargo test"},
      {"{\"command\":\"\xE3\x80\x80ls\xC2\xA0\"}", "ls"},  // ideographic and no-break spaces
      {R"({"command":" \t "})", std::nullopt},
      {R"({"command":5})", std::nullopt},
      {R"({"description":"ls"})", std::nullopt},
      {"ls", std::nullopt},
      // The array form is read as the tool reads it.
      {R"([" ls "])", "ls"},
      {R"(["ls","list"])", "ls"},
      {R"([5])", std::nullopt},
      {R"(["ls","list","extra"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(bash_command_key(parse_tool_arguments(c.arguments)), c.key);
  }
}

// Words match inside longer ones and in either case, while a redirection is judged by its target.
// Discarding to /dev/null, writing to the standard streams and duplicating a descriptor as in 2>&1
// do not count. Every redirection is looked at, so "ls > /dev/null > out" is a change because of
// its second target, and one with no target counts as well.
TEST(ShellGuards, CommandsThatChangeTheWorkspace) {
  struct Case {
    const char* command;
    bool mutates;
  } cases[] = {
      {"ls -la", false},
      {"touch a.txt", true},
      {"Mkdir build", true},
      {"pip install -r x", true},  // "install "
      {"scp a b", true},           // "cp "
      {"git diff --stat", false},
      {"cargo build", false},
      {"echo hi > out.txt", true},
      {"echo hi >> out.txt", true},
      {"echo hi>out.txt", true},
      {"ls >", true},
      {"make 2>&1", false},
      {"ls 2>/dev/null", false},
      {"cargo build > /dev/null", false},
      {"cmd &>>log", true},
      {"cmd &> /dev/stderr", false},
      {"cmd >'/dev/null'", false},
      {"cmd > \"/dev/stdout\" 2>&2", false},
      {"ls > /dev/null > out", true},
      {"rg '=>' src", true},  // a search for "=>" reads as a redirection
      {"grep -c x file\xE3\x80\x80>\xE3\x80\x80/dev/null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(bash_likely_mutates_workspace(c.command), c.mutates);
  }
}

// Blocking needs four things at once: an edit word in the prompt, a verification command, an
// inspection done and no edit made. The first row has them all, and the unblocked rows each lack
// one. "Prefix" counts because it contains "fix", but "address" does not, since "add" is matched
// with its trailing blank.
TEST(ShellGuards, VerificationBeforeAnyEdit) {
  struct Case {
    const char* name;
    const char* prompt;
    const char* command;
    bool inspected;
    bool edited;
    bool blocked;
  } cases[] = {
      {"inspected, nothing edited", "fix the failing test", "cargo test", true, false, true},
      {"command in capitals", "fix the failing test", "CARGO TEST --all", true, false, true},
      {"pytest through python", "Implement the parser", "python -m pytest -q", true, false, true},
      {"edited since", "fix the failing test", "cargo test", true, true, false},
      {"nothing inspected yet", "fix the failing test", "cargo test", false, false, false},
      {"prompt asks for no edit", "explain the module", "cargo test", true, false, false},
      {"edit word inside a longer word", "Prefix the log lines", "npm run build", true, false, true},
      {"not a verification command", "fix the failing test", "ls", true, false, false},
      {"\"add\" needs its blank", "address the comments", "cargo test", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_block_pre_edit_verification_bash(c.prompt, c.command, c.inspected, c.edited), c.blocked);
  }
}

TEST(ShellGuards, ResultDocuments) {
  const tools::ToolRunResult skipped = duplicate_bash_result("ls -la");
  EXPECT_TRUE(skipped.ok);
  EXPECT_EQ(skipped.summary, "skipped duplicate bash command");
  // nlohmann's default objects keep their keys sorted, which fixes this order; a renamed key may
  // move its line.
  EXPECT_EQ(
      skipped.content,
      "{\n"
      "  \"details\": {\n"
      "    \"command\": \"ls -la\",\n"
      "    \"reason\": \"duplicate successful bash command skipped because no file-edit tool changed the "
      "workspace\",\n"
      "    \"skipped\": true\n"
      "  },\n"
      "  \"ok\": true,\n"
      "  \"summary\": \"skipped duplicate bash command\",\n"
      "  \"tool\": \"bash\"\n"
      "}");

  // Both documents say "skipped", so ok tells them apart: a duplicate already succeeded, while
  // this command did not run and has to be tried again after an edit.
  const tools::ToolRunResult refused = premature_verification_bash_result("cargo test");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.summary, "verification bash command blocked until a file edit occurs");
  EXPECT_EQ(
      refused.content,
      "{\n"
      "  \"details\": {\n"
      "    \"command\": \"cargo test\",\n"
      "    \"guidance\": \"edit the relevant file first, then verify the result\",\n"
      "    \"reason\": \"read-only inspection has happened, but no file-edit tool has changed the workspace "
      "yet\",\n"
      "    \"skipped\": true\n"
      "  },\n"
      "  \"ok\": false,\n"
      "  \"summary\": \"verification bash command blocked until a file edit occurs\",\n"
      "  \"tool\": \"bash\"\n"
      "}");
}

}  // namespace
}  // namespace kelvane::controller
