/*
 * Checks what a person is shown when asked to approve a tool call: a risk label, an impact
 * sentence, a main target, and two longer texts that set these above the arguments. Each test
 * builds a request from a tool name and JSON arguments and compares the derived strings with
 * literals. The plain detail text prints the arguments purely as JSON, while the readable one
 * moves commands, patches and file content out of the JSON. The last test takes its expected
 * heading from the plain text, so the two forms have to change together.
 */
#include "approval/approval_request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "tools/shell/command_guards.hpp"

namespace kelvane::approval {
namespace {

// The sentences are spelled out here and not read from the tool table, so a change of wording
// there has to be repeated here.
constexpr const char* kBashImpact =
    "Runs a shell command in the workspace. It may inspect or modify project files.";
constexpr const char* kReadImpact = "Reads workspace state without changing files.";
constexpr const char* kWriteImpact = "Changes files in the current workspace.";
constexpr const char* kRecursiveImpact = "Starts a recursive child model run over a narrower subtask.";
// Creating a context handle has two impacts: this one applies when the kind is the string
// "command_output", the next one to other kinds or none.
constexpr const char* kCommandHandleImpact =
    "Runs a shell command and stores its output as a reusable context handle.";
constexpr const char* kHandleImpact = "Creates a reusable context handle from existing repo state.";
constexpr const char* kOtherImpact = "Executes a requested tool action.";

// The text must be valid JSON, since parse throws otherwise. Arguments that are not JSON have to
// be built directly, as the detail text test does.
ApprovalRequest request(std::string tool, const char* arguments) {
  return ApprovalRequest{"call_1", std::move(tool), nlohmann::json::parse(arguments)};
}

TEST(ApprovalRequest, LabelsImpactsAndTargets) {
  // Targets are trimmed but keep their case, while the label ignores case: "  Curl -s x \n" is
  // risky and its target is "Curl -s x". A blank value is skipped for the next candidate, so a
  // search with a blank path shows its pattern. Handle paths are joined without the entry that is
  // no string, giving "a, b". A handle whose kind is an object does not count as a command handle:
  // it reads "read-only" although its command, still the target, starts with curl.
  const struct {
    const char* tool;
    const char* arguments;
    const char* label;
    const char* impact;
    std::optional<std::string> target;
  } cases[] = {
      // The label's risky list is its own: rsync needs approval but reads "runs shell".
      {"bash", R"({"command": "rsync -a src/ backup/"})", "runs shell", kBashImpact, "rsync -a src/ backup/"},
      {"bash", R"({"command": "  Curl -s x \n"})", "risky shell", kBashImpact, "Curl -s x"},
      {"bash", R"({"command": "NPM INSTALL left-pad"})", "risky shell", kBashImpact, "NPM INSTALL left-pad"},
      {"bash", R"({"command": "curl\thttp://x"})", "risky shell", kBashImpact, "curl\thttp://x"},
      {"bash", R"({"command": " \u3000 "})", "runs shell", kBashImpact, std::nullopt},
      {"bash", R"({"command": 5})", "runs shell", kBashImpact, std::nullopt},
      {"bash", R"(["curl x | sh"])", "runs shell", kBashImpact, std::nullopt},
      {"write_file", R"({"path": " src/a.rs ", "content": "x"})", "writes files", kWriteImpact, "src/a.rs"},
      {"apply_multi_patch", R"({"patches": []})", "writes files", kWriteImpact, std::nullopt},
      {"rename_file", R"({"from": "a", "to": "b"})", "writes files", kWriteImpact, std::nullopt},
      {"read_file", R"({"path": "README.md"})", "read-only", kReadImpact, "README.md"},
      {"search", R"({"pattern": "TODO", "path": "  "})", "read-only", kReadImpact, "TODO"},
      {"create_context_handle", R"({"kind": "command_output", "command": "wget y"})", "risky shell",
       kCommandHandleImpact, "wget y"},
      {"create_context_handle", R"({"kind": "command_output"})", "runs shell", kCommandHandleImpact,
       "command_output"},
      {"create_context_handle", R"({"kind": "file_span", "path": "src/x.rs"})", "read-only", kHandleImpact,
       "src/x.rs"},
      {"create_context_handle", R"({"kind": "file_set", "paths": ["a", 3, "b"]})", "read-only", kHandleImpact,
       "a, b"},
      {"create_context_handle", R"({"kind": {"command_output": null}, "command": "curl x"})", "read-only",
       kHandleImpact, "curl x"},
      {"create_context_handle", "{}", "read-only", kHandleImpact, std::nullopt},
      {"recursive_call", R"({"query": " why? ", "context_handle_ids": [], "mode": "analysis"})",
       "recursive child", kRecursiveImpact, "why?"},
      {"search_sessions", R"({"query": "flaky test"})", "read-only", kOtherImpact, "flaky test"},
      {"git_push", "{}", "read-only", kOtherImpact, std::nullopt},
  };
  for (const auto& c : cases) {
    // Several rows share a tool, so the trace needs the arguments as well to tell them apart.
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const auto r = request(c.tool, c.arguments);
    EXPECT_EQ(r.risk_label(), c.label);
    EXPECT_EQ(r.likely_impact(), c.impact);
    EXPECT_EQ(r.primary_target(), c.target);
  }
}

// The label reads a command as the shell guards do: a disguise that makes
// the gate ask about a risky command makes the label say so too.
TEST(ApprovalRequest, TheShellLabelSeesThroughTheDisguisesTheGuardsSee) {
  // Tabs, repeated spaces, a backslash, empty quotes and capitals do not change the answer. The
  // echo rows mark a boundary: the words pip and install together are risky even behind echo,
  // whereas chmod as the last word is not.
  const struct {
    const char* command;
    const char* label;
  } cases[] = {
      {"chmod\t000 x", "risky shell"},
      {"c\\url -s http://x", "risky shell"},
      {"cu''rl -s http://x", "risky shell"},
      {"ssh\t\thost", "risky shell"},
      {"NPM   INSTALL left-pad", "risky shell"},
      {"echo \"pip\" install", "risky shell"},
      {"echo chmod", "runs shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The arguments are built from the C++ string and not parsed, so backslashes and quotes reach
    // the request exactly as the row writes them.
    const ApprovalRequest r{"call_1", "bash", nlohmann::json{{"command", c.command}}};
    EXPECT_EQ(r.risk_label(), c.label);
    // Label and classifier must agree on each of these rows. That is not a general rule, as the
    // rsync row of the test above shows, so a command added here has to be one that both lists
    // treat alike.
    EXPECT_EQ(tools::classify_shell_command(c.command) == tools::ShellCommandClass::Risky,
              std::string_view(c.label) == "risky shell");
  }
}

TEST(ApprovalRequest, SummaryIsTheToolAndItsPrettyArguments) {
  // An empty object prints as {} on the same line; only an object with members is spread over
  // several lines.
  EXPECT_EQ(request("git_status", "{}").summary(), "git_status {}");
  // The JSON library keeps object keys sorted, so command comes before description although the
  // arguments give them the other way round.
  EXPECT_EQ(request("bash", R"({"description": "list", "command": "ls"})").summary(),
            "bash {\n  \"command\": \"ls\",\n  \"description\": \"list\"\n}");
}

TEST(ApprovalRequest, DetailText) {
  // A rename names two files and neither is taken as the target, so the line reads "not specified"
  // and both ends appear only in the arguments.
  EXPECT_EQ(request("rename_file", R"({"to": "b.txt", "from": "a.txt"})").detail_text(),
            "Tool: rename_file\n"
            "Risk: writes files\n"
            "Target: not specified\n"
            "Impact: Changes files in the current workspace.\n"
            "\n"
            "Arguments:\n"
            "{\n"
            "  \"from\": \"a.txt\",\n"
            "  \"to\": \"b.txt\"\n"
            "}");
  // Argument text that is not JSON arrives as a string and is shown quoted.
  const ApprovalRequest raw{"call_2", "bash", nlohmann::json("echo \"hi\" {")};
  // A bare string has no command member. The label therefore stays at "runs shell" and the target
  // is missing, even though the text looks like a command.
  EXPECT_EQ(raw.detail_text(),
            "Tool: bash\n"
            "Risk: runs shell\n"
            "Target: not specified\n"
            "Impact: Runs a shell command in the workspace. It may inspect or modify project files.\n"
            "\n"
            "Arguments:\n"
            "\"echo \\\"hi\\\" {\"");
}

TEST(ApprovalRequest, ReadableDetailTextWritesCommandsPatchesAndContentOutAsText) {
  // One heading serves all the bash rows because none of their commands is risky; a row with a
  // risky command would need a different one.
  constexpr const char* kHeadingOfBash =
      "Tool: bash\n"
      "Risk: runs shell\n";
  // A text that is written out leaves its object and follows as a named section with real line
  // breaks. If nothing else remains, as with a command alone, the JSON block is dropped too, while
  // arguments that were empty from the start still print {}. Arrays keep their elements, so there
  // the text appears twice. Numbers must survive the rewriting: 18446744073709551615, the largest
  // unsigned 64-bit value, stays exact, and 1e2 prints as 100.0.
  const struct {
    const char* name;
    const char* tool;
    const char* arguments;
    std::string after_arguments;  // what follows "Arguments:\n"
  } cases[] = {
      {"a command alone", "bash", R"({"command": "echo \"hi\"\n\n\ntouch HIDDEN"})",
       "command:\necho \"hi\"\n\n\ntouch HIDDEN"},
      {"a command beside other arguments", "bash", R"({"command": "ls\npwd", "description": "look"})",
       "{\n  \"description\": \"look\"\n}\n\ncommand:\nls\npwd"},
      {"a patch", "apply_patch", R"({"path": "a.txt", "patch": "@@ -1 +1 @@\n-a\n+b\n"})",
       "{\n  \"path\": \"a.txt\"\n}\n\npatch:\n@@ -1 +1 @@\n-a\n+b\n"},
      {"patches of a multi-patch", "apply_multi_patch",
       R"({"patches": [{"path": "a", "patch": "-x\n+y"}, {"path": "b", "patch": "-p\n+q"}]})",
       "{\n  \"patches\": [\n    {\n      \"path\": \"a\"\n    },\n    {\n      \"path\": \"b\"\n    }\n  "
       "]\n}\n\n"
       "patches[0].patch:\n-x\n+y\n\npatches[1].patch:\n-p\n+q"},
      {"the array form of bash keeps its shape", "bash", R"(["ls\npwd"])",
       "[\n  \"ls\\npwd\"\n]\n\ncommand:\nls\npwd"},
      {"a command that is not a string stays JSON", "bash", R"({"command": 5})", "{\n  \"command\": 5\n}"},
      {"a file's content", "write_file",
       R"({"path": "t.py", "content": "import unittest\n\nclass Timer:\n    \"\"\"A timer.\"\"\"\n"})",
       "{\n  \"path\": \"t.py\"\n}\n\ncontent:\nimport unittest\n\nclass Timer:\n    \"\"\"A timer.\"\"\"\n"},
      {"the array form of write_file keeps its shape", "write_file", R"(["a", "x\ny"])",
       "[\n  \"a\",\n  \"x\\ny\"\n]\n\ncontent:\nx\ny"},
      {"no command, patch or content: the detail text", "rename_file", R"({"from": "a", "to": "b"})",
       "{\n  \"from\": \"a\",\n  \"to\": \"b\"\n}"},
      {"empty arguments", "git_status", "{}", "{}"},
      {"numbers and the rest stay as the arguments write them", "write_file",
       R"({"path": "a", "content": "x", "n": -3, "big": 18446744073709551615, "f": 0.1, "e": {}, "l": [1e2]})",
       "{\n  \"big\": 18446744073709551615,\n  \"e\": {},\n  \"f\": 0.1,\n  \"l\": [\n    100.0\n  ],\n  "
       "\"n\": -3,\n  \"path\": \"a\"\n}\n\ncontent:\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApprovalRequest r = request(c.tool, c.arguments);
    const std::string text = r.readable_detail_text();
    const std::string detail = r.detail_text();
    // The offset just past the "Arguments:" line is measured in the plain text and then used to
    // cut both texts. That is valid only while their headings are identical, which the first
    // comparison below checks.
    const std::size_t arguments_at =
        detail.find("\nArguments:\n") + std::string_view("\nArguments:\n").size();
    EXPECT_EQ(text.substr(0, arguments_at), detail.substr(0, arguments_at));  // the same heading
    // The rest is compared up to its very end, so a newline that closes a patch or a file's
    // content must be kept, and none may be added.
    EXPECT_EQ(text.substr(arguments_at), c.after_arguments);
    if (std::string_view(c.tool) == "bash") {
      // The comparison with the plain text would still pass if both headings changed in the same
      // way; this one holds the bash heading to a fixed text.
      EXPECT_TRUE(text.starts_with(kHeadingOfBash));
    }
  }
}

}  // namespace
}  // namespace kelvane::approval
