/*
 * Checks how tool calls, tool results and verification runs are turned into transcript entries,
 * with exact expected text for the body and, where it matters, the diff, handle ids and navigator
 * summary. Tool data arrives as JSON that may lack keys or hold the wrong types, and the builders
 * are expected to fall back to default wording or leave a field empty rather than fail. The diff
 * of a request is gathered from the patches of its calls, while that of a result comes from the
 * output of git_diff.
 */
#include "tui/transcript/entry_builders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelvane::tui {
namespace {

// The arguments must be valid JSON, because parse throws on anything else and the test would fail
// before reaching its checks. The call id is the same for each call, so nothing here can tell
// calls apart by it.
session::ToolCallRecord tool_call(std::string name, const char* arguments) {
  return session::ToolCallRecord{"call_1", std::move(name), nlohmann::json::parse(arguments)};
}

TEST(ToolRequestEntry, EachCallIsItsNameAndPrettyJsonWithSortedKeys) {
  const session::ExecutionTrace trace{"tree", "rc_2", std::nullopt, 1};
  const TranscriptEntry entry = tool_request_entry(
      {tool_call(
           "read_file",
           R"({"path":"src/a.cpp","limit":10,"opts":{},"tags":[],"nested":{"z":[1,"\u00e9"],"a":null}})"),
       tool_call("list_files", "{}")},
      trace);
  EXPECT_EQ(entry.title, "Assistant tool request");
  // Calls are separated by a blank line and indented by two spaces. Keys come out sorted because
  // nlohmann::json keeps objects ordered by key, the escaped letter is written as plain UTF-8, and
  // empty objects and arrays stay on one line.
  EXPECT_EQ(entry.body,
            "read_file\n"
            "{\n"
            "  \"limit\": 10,\n"
            "  \"nested\": {\n"
            "    \"a\": null,\n"
            "    \"z\": [\n"
            "      1,\n"
            "      \"\xC3\xA9\"\n"
            "    ]\n"
            "  },\n"
            "  \"opts\": {},\n"
            "  \"path\": \"src/a.cpp\",\n"
            "  \"tags\": []\n"
            "}\n"
            "\n"
            "list_files\n"
            "{}");
  EXPECT_EQ(entry.diff, std::nullopt);
  EXPECT_TRUE(entry.handle_ids.empty());
  EXPECT_EQ(entry.trace, trace);
  // The Events list names every call of the request.
  EXPECT_EQ(entry.navigator_summary(), "[d1 rc_2] requested read_file, list_files");

  const TranscriptEntry none = tool_request_entry({}, std::nullopt);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.navigator_summary(), "tool request");
}

TEST(ToolRequestEntry, TheDiffGathersThePatchesOfTheCalls) {
  struct Case {
    const char* name;
    std::vector<session::ToolCallRecord> calls;
    std::optional<std::string> diff;
  };
  // Patches are trimmed, and one left blank counts as no patch. Each patch of a multi-patch call
  // gets a heading with its path; a missing path or the number 7 gives the unknown path wording,
  // and an element without a patch is skipped. The read_file call between two patches adds
  // nothing, not even an extra blank line.
  const Case cases[] = {
      {"one patch, trimmed", {tool_call("apply_patch", R"({"patch":"\n--- a\n+++ b\n"})")}, "--- a\n+++ b"},
      {"a patch of blanks gives none", {tool_call("apply_patch", R"({"patch":"   "})")}, std::nullopt},
      {"patch not a string", {tool_call("apply_patch", R"({"patch":5})")}, std::nullopt},
      {"other tools carry none", {tool_call("write_file", R"({"patch":"x"})")}, std::nullopt},
      {"two calls joined by a blank line",
       {tool_call("apply_patch", R"({"patch":"p1"})"), tool_call("read_file", "{}"),
        tool_call("apply_multi_patch", R"({"patches":[{"path":"b.txt","patch":"p2"}]})")},
       "p1\n\nPatch for b.txt\np2"},
      {"elements without a path",
       {tool_call("apply_multi_patch",
                  R"({"patches":[{"patch":"x"},{"patch":"y","path":7},{"path":"skip"}]})")},
       "Patch for unknown path\nx\n\nPatch for unknown path\ny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_request_entry(c.calls, std::nullopt).diff, c.diff);
  }
}

TEST(ToolCallDiff, ApplyPatchGivesThePatchUnchangedEvenEmpty) {
  // This lower-level function does not trim, and an empty patch is still a present value. Trimming
  // and dropping blanks happen only when the request entry gathers its diff.
  EXPECT_EQ(tool_call_diff("apply_patch", nlohmann::json::parse(R"({"patch":" x \n"})")), " x \n");
  EXPECT_EQ(tool_call_diff("apply_patch", nlohmann::json::parse(R"({"patch":""})")), "");
  // Patches that are not an array, an empty array, and arguments that are not an object all give
  // no diff instead of an error.
  EXPECT_EQ(tool_call_diff("apply_multi_patch", nlohmann::json::parse(R"({"patches":{}})")), std::nullopt);
  EXPECT_EQ(tool_call_diff("apply_multi_patch", nlohmann::json::parse(R"({"patches":[]})")), std::nullopt);
  EXPECT_EQ(tool_call_diff("apply_patch", nlohmann::json::parse(R"("patch")")), std::nullopt);
}

TEST(ToolResultEntry, SummaryDetailsDiffAndHandles) {
  struct Case {
    const char* name;
    std::string tool;
    bool success;
    std::string content;
    // A summary line, a blank line, then the details as indented JSON. Without a details key the
    // content itself follows unchanged, as with the plain text or the array [1]; a details key
    // holding null counts as present and prints null.
    std::string body;
    // An empty string and no value mean different things: git_diff with empty stdout has a diff
    // that is empty, while another tool's stdout is never taken as one.
    std::optional<std::string> diff;
    // Elements that are not strings are skipped and the rest keep their order, so h1, 2, h3 gives
    // h1 and h3, though the body still shows all three.
    std::vector<std::string> handle_ids;
  };
  const Case cases[] = {
      {"summary and object details",
       "read_file",
       true,
       R"({"summary":"read 3 lines","details":{"b":1,"a":"x"}})",
       "Summary: read 3 lines\n\n{\n  \"a\": \"x\",\n  \"b\": 1\n}",
       std::nullopt,
       {}},
      {"plain text of a failure",
       "bash",
       false,
       "permission denied\n",
       "Summary: tool failed\n\npermission denied\n",
       std::nullopt,
       {}},
      {"null details",
       "bash",
       true,
       R"({"details":null})",
       "Summary: tool completed\n\nnull",
       std::nullopt,
       {}},
      {"summary not a string",
       "bash",
       false,
       R"({"summary":3})",
       "Summary: tool failed\n\n{\"summary\":3}",
       std::nullopt,
       {}},
      {"not an object", "bash", true, "[1]", "Summary: tool completed\n\n[1]", std::nullopt, {}},
      {"git_diff stdout, even empty",
       "git_diff",
       true,
       R"({"summary":"no changes","details":{"stdout":""}})",
       "Summary: no changes\n\n{\n  \"stdout\": \"\"\n}",
       "",
       {}},
      {"git_diff stdout unchanged",
       "git_diff",
       true,
       R"({"details":{"stdout":" diff --git a b\n"}})",
       "Summary: tool completed\n\n{\n  \"stdout\": \" diff --git a b\\n\"\n}",
       " diff --git a b\n",
       {}},
      {"stdout of another tool",
       "bash",
       true,
       R"({"details":{"stdout":"x"}})",
       "Summary: tool completed\n\n{\n  \"stdout\": \"x\"\n}",
       std::nullopt,
       {}},
      {"handle ids, strings only",
       "context_search",
       true,
       R"({"summary":"found","details":{"referenced_handle_ids":["h1",2,"h3"]}})",
       "Summary: found\n\n{\n  \"referenced_handle_ids\": [\n    \"h1\",\n    2,\n    \"h3\"\n  ]\n}",
       std::nullopt,
       {"h1", "h3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TranscriptEntry entry = tool_result_entry(c.tool, c.success, c.content, std::nullopt);
    EXPECT_EQ(entry.title, "Tool result (" + c.tool + ")");
    EXPECT_EQ(entry.body, c.body);
    EXPECT_EQ(entry.diff, c.diff);
    EXPECT_EQ(entry.handle_ids, c.handle_ids);
  }
  // A trace at depth 0 without ids puts no prefix before the summary, unlike the depth 1 trace of
  // the request test, which gives [d1 rc_2].
  const session::ExecutionTrace trace{"tree", std::nullopt, std::nullopt, 0};
  const TranscriptEntry traced = tool_result_entry("read_file", true, R"({"summary":"read"})", trace);
  EXPECT_EQ(traced.trace, trace);
  EXPECT_EQ(traced.navigator_summary(), "read");
}

TEST(VerificationEntry, ShowsCommandResultDurationAndBothOutputs) {
  repo_profile::VerificationRun run;
  run.command = "make test";
  run.working_dir = "/w";
  run.success = false;
  // An exit code of -1 is shown as a real code; only an absent one reads as no exit code.
  run.exit_code = -1;
  run.duration_ms = 1520;
  run.stdout_summary = "  3 passed\n";
  run.stderr_summary = "boom";
  const TranscriptEntry failed = verification_transcript_entry(run);
  EXPECT_EQ(failed, plain_entry("Verification failed",
                                "Command: make test\nResult: exit -1\nDuration: 1520 ms\n\n"
                                "STDOUT\n3 passed\n\nSTDERR\nboom"));

  // The same run is reused, so command and duration carry over. The title follows the success flag
  // alone, as the passing run has no exit code, and outputs that are blank once trimmed are shown
  // as (empty).
  run.success = true;
  run.exit_code.reset();
  run.stdout_summary = " \n\t";
  run.stderr_summary = "";
  const TranscriptEntry passed = verification_transcript_entry(run);
  EXPECT_EQ(passed, plain_entry("Verification passed",
                                "Command: make test\nResult: no exit code\nDuration: 1520 ms\n\n"
                                "STDOUT\n(empty)\n\nSTDERR\n(empty)"));
}

}  // namespace
}  // namespace kelvane::tui
