/*
 * Checks how a run's record of successful tool calls decides whether a later call may run, is
 * skipped as a duplicate or is refused. Argument text is parsed first, then goes either to the
 * guard, which only gives a verdict, or to the success note, which changes what is remembered. The
 * order of the steps is what each test is about: an edit between two equal calls changes the
 * verdict on the second.
 */
#include "controller/tool_calls/tool_call_memory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "controller/tool_calls/tool_arguments.hpp"
#include "state/memory_store.hpp"

namespace kelvane::controller {
namespace {

// The guard reads the prompt too. Under this one a verification command is held back after an
// inspection, while under "explain the module" the same call is judged only as a duplicate.
constexpr const char* kEditPrompt = "fix the failing test";

/// A run's memory driven call by call, as the tool-call dispatch drives it.
class RunMemory {
 public:
  /// The guard's verdict on a call: its summary, or "" when it may run.
  std::string guard(const char* tool, const char* arguments, const char* prompt = kEditPrompt) const {
    // Asking for a verdict records nothing, so a test can ask about several calls in a row and
    // must call succeed() itself for those that count as run.
    const std::optional<tools::ToolRunResult> r =
        memory_.guard(prompt, tool, parse_tool_arguments(arguments));
    return r ? r->summary : "";
  }
  /// A call that ran and succeeded.
  void succeed(const char* tool, const char* arguments) {
    memory_.note_success(tool, parse_tool_arguments(arguments));
  }
  ToolCallMemory& memory() { return memory_; }

 private:
  ToolCallMemory memory_;
};

constexpr const char* kSkipped = "skipped duplicate bash command";
constexpr const char* kPremature = "verification bash command blocked until a file edit occurs";

TEST(ToolCallMemory, RepeatedShellCommandIsSkippedUntilAFileEdit) {
  RunMemory run;
  EXPECT_EQ(run.guard("bash", R"({"command":"ls"})"), "");
  run.succeed("bash", R"({"command":"ls"})");
  // Blanks around the command are ignored and the array form names the same command, so both match
  // the stored "ls". Letter case is kept, which makes "LS" a different command.
  EXPECT_EQ(run.guard("bash", R"({"command":"  ls "})"), kSkipped);
  EXPECT_EQ(run.guard("bash", R"(["ls"])"), kSkipped);
  EXPECT_EQ(run.guard("bash", R"({"command":"LS"})"), "");

  // A skipped duplicate is a success again and keeps its key.
  run.succeed("bash", R"({"command":"ls"})");
  EXPECT_EQ(run.guard("bash", R"({"command":"ls"})"), kSkipped);

  // A successful write forgets the remembered commands, since their output may differ now, and it
  // sets the edit flag.
  run.succeed("write_file", R"({"path":"a","content":"x"})");
  EXPECT_EQ(run.guard("bash", R"({"command":"ls"})"), "");
  EXPECT_TRUE(run.memory().edited_workspace);
}

TEST(ToolCallMemory, WorkspaceChangingCommandForgetsEarlierCommandsButIsNoEdit) {
  RunMemory run;
  run.succeed("search", R"({"pattern":"x"})");
  run.succeed("bash", R"({"command":"ls"})");
  // The touch command drops the remembered "ls" and is not remembered itself, so both may run
  // again. It leaves the edit flag unset, so verification is still held back.
  run.succeed("bash", R"({"command":"touch a.txt"})");
  EXPECT_EQ(run.guard("bash", R"({"command":"ls"})"), "");
  EXPECT_EQ(run.guard("bash", R"({"command":"touch a.txt"})"), "");
  EXPECT_FALSE(run.memory().edited_workspace);
  EXPECT_EQ(run.guard("bash", R"({"command":"cargo test"})"), kPremature);
  EXPECT_EQ(run.guard("search", R"({"pattern":"x"})"),
            "duplicate read-only call (search already executed successfully)")
      << "a shell command does not forget reads";
}

TEST(ToolCallMemory, VerificationWaitsForAnEditAfterInspection) {
  RunMemory run;
  EXPECT_EQ(run.guard("bash", R"({"command":"cargo test"})"), "") << "nothing inspected yet";
  run.succeed("bash", R"({"command":"cargo test"})");
  run.succeed("read_file", R"({"path":"src/lib.rs"})");
  // Both a duplicate and premature: the refusal wins.
  EXPECT_EQ(run.guard("bash", R"({"command":"cargo test"})"), kPremature);
  EXPECT_EQ(run.guard("bash", R"({"command":"cargo test"})", "explain the module"), kSkipped);
  // The edit lifts both grounds at once: it forgets the earlier "cargo test" and ends the wait for
  // an edit.
  run.succeed("apply_patch", R"({"path":"src/lib.rs","patch":"p"})");
  EXPECT_EQ(run.guard("bash", R"({"command":"cargo test"})"), "");
}

TEST(ToolCallMemory, RepeatedReadIsRefusedUntilAFileEdit) {
  RunMemory run;
  run.succeed("read_file", R"({"path":"a","start_line":1})");
  const char* duplicate = "duplicate read-only call (read_file already executed successfully)";
  // Calls are compared by their arguments, not their text. Member order and spacing do not count,
  // array positions stand for path and start_line, and a trailing null equals a missing value.
  // Leaving out start_line or using another tool makes a different call.
  EXPECT_EQ(run.guard("read_file", R"({ "start_line": 1, "path": "a" })"), duplicate);
  EXPECT_EQ(run.guard("read_file", R"(["a",1])"), duplicate);
  EXPECT_EQ(run.guard("read_file", R"(["a",1,null])"), duplicate);
  EXPECT_EQ(run.guard("read_file", R"({"path":"a"})"), "");
  EXPECT_EQ(run.guard("list_files", R"({"path":"a","start_line":1})"), "");

  run.succeed("git_status", "{}");
  EXPECT_EQ(run.guard("git_status", "{}"), "") << "only reads of files are remembered";

  // Deleting "b" also forgets the read of "a": an edit clears all remembered reads, not just those
  // of the path it touched.
  run.succeed("delete_file", R"({"path":"b"})");
  EXPECT_EQ(run.guard("read_file", R"({"path":"a","start_line":1})"), "");
}

TEST(ToolCallMemory, ConcurrentReadsOnlyMarkTheInspection) {
  RunMemory run;
  // A grouped read passes no arguments, so no key can be stored and the same list_files call may
  // run again.
  run.memory().note_group_read_success("list_files");
  EXPECT_TRUE(run.memory().inspected_workspace);
  EXPECT_EQ(run.guard("list_files", "{}"), "");
  EXPECT_EQ(run.guard("bash", R"({"command":"cargo test"})"), kPremature);
}

TEST(ToolCallMemory, ReadOnlyCallKeys) {
  // A key is the tool name, a colon and the arguments as compact JSON with sorted members. ["a",2]
  // is first turned into its named form, the unknown member "extra" stays in the key, [5] remains
  // an array, and text that is not JSON becomes a quoted string.
  struct Case {
    const char* tool;
    const char* arguments;
    const char* key;
  } cases[] = {
      {"read_file", R"({"path":"a","start_line":2})", R"(read_file:{"path":"a","start_line":2})"},
      {"read_file", R"(["a",2])", R"(read_file:{"path":"a","start_line":2})"},
      {"search", R"({"pattern":"x","extra":1})", R"(search:{"extra":1,"pattern":"x"})"},
      {"list_files", R"([5])", R"(list_files:[5])"},
      {"read_file", "not json", R"(read_file:"not json")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(read_only_call_key(c.tool, parse_tool_arguments(c.arguments)), c.key);
  }
}

}  // namespace
}  // namespace kelvane::controller
