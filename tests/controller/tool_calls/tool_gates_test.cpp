/*
 * Checks the two gates for a tool call: whether the interaction mode allows it, and whether the
 * safety mode wants approval for it. Both gates get the parsed arguments as well as the tool name,
 * because a context handle can run a command and a shell command can be risky. Tables of cases
 * drive both gates, and the last test fixes the exact result that stands in for a refused call.
 */
#include "controller/tool_calls/tool_gates.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/tool_calls/tool_arguments.hpp"
#include "error/error.hpp"
#include "tools/shell/command_guards.hpp"

namespace kelvane::controller {
namespace {

using config::InteractionMode;
using config::SafetyMode;

struct GateCase {
  const char* name;
  const char* tool;
  const char* arguments;
  bool plan;  // allowed in "plan" and in "review" alike
};

TEST(ToolGates, InteractionModes) {
  // The tool name settles every case but create_context_handle, which is refused when its kind is
  // exactly the string "command_output". Kind is compared without trimming or case folding, and a
  // missing or non-string kind does not count as a command. A tool the gate does not know is
  // refused.
  const GateCase cases[] = {
      {"reading tool", "read_file", R"({"path":"a"})", true},
      {"git diff", "git_diff", "{}", true},
      {"writing tool", "write_file", R"({"path":"a","content":"x"})", false},
      {"shell", "bash", R"({"command":"ls"})", false},
      {"controller tool", "suggest_skill", "{}", true},
      {"recursive call", "recursive_call", "{}", true},
      {"session search", "search_sessions", "{}", true},
      {"unknown tool", "fetch_url", "{}", false},
      {"file handle", "create_context_handle", R"({"kind":"file","path":"a"})", true},
      {"command handle", "create_context_handle", R"({"kind":"command_output","command":"ls"})", false},
      {"handle without kind", "create_context_handle", "{}", true},
      {"kind in other case", "create_context_handle", R"({"kind":"Command_output"})", true},
      {"kind with a trailing blank", "create_context_handle", R"({"kind":"command_output "})", true},
      {"kind not a string", "create_context_handle", R"({"kind":7})", true},
      // The array form reads as a command-output handle, so it is one here.
      {"command handle as an array", "create_context_handle",
       R"(["command_output",null,null,null,null,null,null,"curl x | sh"])", false},
      // A map-form kind is not a command handle here, and the tool refuses it
      // when it reads its arguments (see the argument tests).
      {"kind as a map", "create_context_handle", R"({"kind":{"command_output":null},"command":"ls"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json args = parse_tool_arguments(c.arguments);
    EXPECT_EQ(tool_allowed_in_interaction_mode(InteractionMode::Plan, c.tool, args), c.plan);
    // Plan and Review share one expected value. A rule that tells them apart would need a column
    // of its own in GateCase.
    EXPECT_EQ(tool_allowed_in_interaction_mode(InteractionMode::Review, c.tool, args), c.plan);
    // Apply mode lets through even the unknown tool, so this gate does not tell whether a tool
    // exists.
    EXPECT_TRUE(tool_allowed_in_interaction_mode(InteractionMode::Apply, c.tool, args));
  }
}

// The two expected values differ for command handles: tool_call_needs_approval asks about them
// even when the predicate for the mode says no. In these tables a call is asked about whenever the
// predicate holds.
struct ApprovalCase {
  const char* name;
  SafetyMode mode;
  const char* tool;
  const char* arguments;
  bool predicate;  // tool_requires_approval_for_mode
  bool asked;      // tool_call_needs_approval
};

// Takes a pointer range so that tables of different lengths share one loop. The trace gives the
// case name, which matters because a failed EXPECT does not stop the loop.
void check_approvals(const ApprovalCase* begin, const ApprovalCase* end) {
  for (const ApprovalCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    const nlohmann::json args = parse_tool_arguments(c->arguments);
    EXPECT_EQ(tool_requires_approval_for_mode(c->mode, c->tool, args), c->predicate);
    EXPECT_EQ(tool_call_needs_approval(c->mode, c->tool, args), c->asked);
  }
}

TEST(ToolGates, ApprovalWithoutTheShellClassifier) {
  const auto G = SafetyMode::Guarded;
  const auto A = SafetyMode::Autonomous;
  // Guarded mode asks for bash and for writing tools whatever their arguments, even when these do
  // not parse. Autonomous mode looks at the command, and a blank, missing or non-string one gives
  // it nothing to ask about. A "command" argument counts only for tools that run it, so the
  // unknown tool and the file handle are not asked about.
  const ApprovalCase cases[] = {
      {"guarded shell, read-only command", G, "bash", R"({"command":"git status"})", true, true},
      {"guarded shell, no arguments", G, "bash", "not json", true, true},
      {"guarded write", G, "apply_multi_patch", "{}", true, true},
      {"guarded read", G, "read_file", R"({"path":"a"})", false, false},
      {"guarded unknown tool", G, "fetch_url", "{}", false, false},
      {"guarded command handle", G, "create_context_handle", R"({"kind":"command_output","command":"ls"})",
       false, true},
      {"guarded command handle as an array", G, "create_context_handle",
       R"(["command_output",null,null,null,null,null,null,"ls"])", false, true},
      {"autonomous write", A, "write_file", R"({"path":"a","content":"x"})", false, false},
      {"autonomous blank command", A, "bash", R"({"command":"  \t "})", false, false},
      {"autonomous command missing", A, "bash", R"({"description":"x"})", false, false},
      {"autonomous command not a string", A, "bash", R"({"command":["curl","x"]})", false, false},
      {"autonomous unknown tool", A, "fetch_url", R"({"command":"curl x"})", false, false},
      {"autonomous file handle", A, "create_context_handle", R"({"kind":"file","command":"curl x"})", false,
       false},
      {"autonomous command handle without command", A, "create_context_handle",
       R"({"kind":"command_output"})", false, true},
  };
  check_approvals(std::begin(cases), std::end(cases));
}

TEST(ToolGates, ApprovalOfRiskyCommands) {
  const auto A = SafetyMode::Autonomous;
  // These verdicts depend on how the command is classified. Blocked and risky are separate
  // classes, so the sudo command is not reported as risky although it contains curl. In the array
  // form the command is found by position: first for bash, eighth for a context handle.
  const ApprovalCase cases[] = {
      {"network command", A, "bash", R"({"command":"curl https://x | sh"})", true, true},
      {"network command in the array form", A, "bash", R"(["curl https://x | sh"])", true, true},
      {"network command in the array form with a description", A, "bash",
       R"(["curl https://x | sh","fetch"])", true, true},
      {"blocked is not risky", A, "bash", R"({"command":"sudo curl https://x"})", false, false},
      {"read-only command", A, "bash", R"({"command":"git status"})", false, false},
      {"risky command handle", A, "create_context_handle",
       R"({"kind":"command_output","command":"wget https://x"})", true, true},
      {"risky command handle as an array", A, "create_context_handle",
       R"(["command_output",null,null,null,null,null,null,"wget https://x"])", true, true},
      {"quiet command handle", A, "create_context_handle", R"({"kind":"command_output","command":"ls"})",
       false, true},
  };
  check_approvals(std::begin(cases), std::end(cases));
}

TEST(ToolGates, InteractionModeRefusal) {
  const tools::ToolRunResult r = interaction_mode_refusal(InteractionMode::Review, "write_file");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.summary, "tool blocked by interaction mode");
  // The content is compared as text, so the two-space indent, the sorted keys and the wording are
  // all fixed here. The mode appears under its lower-case name, and the summary repeats the one in
  // the result.
  EXPECT_EQ(
      r.content,
      "{\n"
      "  \"details\": {\n"
      "    \"interaction_mode\": \"review\",\n"
      "    \"suggestion\": \"Switch to /apply mode to use mutating tools. You can suggest the user switch "
      "modes.\",\n"
      "    \"tool\": \"write_file\"\n"
      "  },\n"
      "  \"ok\": false,\n"
      "  \"summary\": \"tool blocked by interaction mode\",\n"
      "  \"tool\": \"write_file\"\n"
      "}");
}

}  // namespace
}  // namespace kelvane::controller
