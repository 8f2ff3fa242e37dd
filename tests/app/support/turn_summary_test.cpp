// The one-shot turn summary: how finished tool calls, approvals and
// cancellations fold into it, and how its lists and shell commands read.
#include "app/support/turn_summary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelvane::app {
namespace {

using TurnEvent = controller::RuntimeEvent;

// A finished call of `tool` whose result document carries `details`.
TurnEvent tool_finished(const std::string& tool, bool success, const nlohmann::json& details,
                        const std::string& summary = "did it") {
  // The tool name, success flag and summary are stored twice, in this JSON text and in the event's
  // own fields. Both copies come from the same parameters, so a test built on this helper cannot
  // tell which one was read.
  const nlohmann::json document = {
      {"ok", success}, {"tool", tool}, {"summary", summary}, {"details", details}};
  // The details travel only inside content, as text, so whatever reads them has to parse that text
  // first. The call id is the same for each event made here; tests that record several of them
  // therefore show that a repeated id does not replace an earlier call.
  return TurnEvent::ToolFinished{.call_id = "c1",
                                 .name = tool,
                                 .success = success,
                                 .summary = summary,
                                 .content = document.dump(2),
                                 .trace = {}};
}

// Counts from 1, so ("c", 3) gives c1, c2, c3. A count of zero gives an empty list.
std::vector<std::string> numbered_items(const std::string& stem, int count) {
  std::vector<std::string> items;
  for (int i = 1; i <= count; ++i) items.push_back(stem + std::to_string(i));
  return items;
}

TEST(TurnSummary, AnEmptyTurnReadsNoneOnEveryItemLine) {
  // The status is the word handed to render, while the other lines come from the gathered state.
  // The text ends without a newline after the cancellation line, so a search for a line between
  // two newlines works only for the lines in the middle.
  EXPECT_EQ(CliTurnSummary{}.render("completed"),
            "Status: completed\nChanged paths: none\nCommands: none\nFailed tools: none\nApprovals: none\n"
            "Cancellation: none");
}

TEST(TurnSummary, ListsStopAtTheirLimitAndCountTheRest) {
  struct Case {
    std::vector<std::string> items;
    std::size_t limit;
    std::string expected;
  };
  // The limit is inclusive: five items at limit 5 print in full, and the sixth turns into "... 1
  // more". With nine items at limit 6 the suffix counts the 9 - 6 = 3 that were left out, not the
  // total.
  const Case cases[] = {
      {{}, 5, "none"},
      {{"a"}, 5, "a"},
      {numbered_items("c", 5), 5, "c1, c2, c3, c4, c5"},
      {numbered_items("c", 6), 5, "c1, c2, c3, c4, c5, ... 1 more"},
      {numbered_items("e", 9), 6, "e1, e2, e3, e4, e5, e6, ... 3 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_summary_items(c.items, c.limit), c.expected);
  }
}

TEST(TurnSummary, ChangedPathsShowEightSortedThenCountTheOthers) {
  struct Case {
    int paths;
    std::string line;
  };
  // The two rows sit on either side of the limit of eight, where the suffix first appears.
  const Case cases[] = {
      {8, "Changed paths: f1, f2, f3, f4, f5, f6, f7, f8"},
      {9, "Changed paths: f1, f2, f3, f4, f5, f6, f7, f8, ... 1 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths);
    // Recording accumulates, so each row needs its own summary; a shared one would carry the paths
    // of the first row into the second.
    CliTurnSummary summary;
    // Written last to first, and once more: the line is sorted and distinct.
    for (int i = c.paths; i >= 1; --i)
      summary.record_event(tool_finished("write_file", true, {{"path", "f" + std::to_string(i)}}));
    // Trimmed, " f1 " is a path already in the set and the count stays at 8 or 9. Kept with its
    // spaces it would be one path more and would sort before f1, since a space comes before
    // letters.
    summary.record_event(tool_finished("apply_patch", true, {{"path", " f1 "}}));
    const std::string rendered = summary.render("completed");
    // The newlines on both sides pin the whole line. Without the closing one, the eight-path text
    // would also match a line that goes on with a suffix.
    EXPECT_NE(rendered.find("\n" + c.line + "\n"), std::string::npos) << rendered;
  }
}

TEST(TurnSummary, SixCommandsShowFiveAndTheSuffix) {
  CliTurnSummary summary;
  // Commands are listed in the order they finished, unlike the sorted paths, and the limit here is
  // five, so "echo 6" is the one that is only counted.
  for (const std::string& command : numbered_items("echo ", 6)) {
    summary.record_event(tool_finished("bash", true, {{"command", command}, {"exit_code", 0}}));
  }
  EXPECT_NE(summary.render("completed")
                .find("\nCommands: echo 1 (exit 0), echo 2 (exit 0), echo 3 (exit 0), echo 4 (exit 0), "
                      "echo 5 (exit 0), ... 1 more\n"),
            std::string::npos);
}

TEST(TurnSummary, ACommandReadsWithItsStateAndRisk) {
  struct Case {
    const char* name;
    nlohmann::json details;
    std::string expected;
  };
  // The rows fix an order of choice. A timed_out that is the boolean true wins; next comes an
  // exit_code that is an integer within the signed 64-bit range; failing both, the state is
  // "completed". A risk is added after a comma only if it is text that is not blank. Values of the
  // wrong type are passed over rather than reported as errors.
  const Case cases[] = {
      {"a time-out wins over the exit code", {{"timed_out", true}, {"exit_code", 137}}, "make (timed out)"},
      {"risk inside the one pair of parentheses",
       {{"exit_code", 0}, {"risk", "  deletes files\t"}},
       "make (exit 0, deletes files)"},
      {"not timed out", {{"timed_out", false}, {"exit_code", 2}}, "make (exit 2)"},
      {"a negative exit code", {{"exit_code", -1}}, "make (exit -1)"},
      {"the largest signed code", {{"exit_code", 9223372036854775807LL}}, "make (exit 9223372036854775807)"},
      {"a code past the signed range", {{"exit_code", 9223372036854775808ULL}}, "make (completed)"},
      {"a fractional code", {{"exit_code", 1.5}}, "make (completed)"},
      {"a code given as text", {{"exit_code", "1"}}, "make (completed)"},
      {"timed_out given as text", {{"timed_out", "true"}, {"exit_code", 3}}, "make (exit 3)"},
      {"a blank risk", {{"risk", " \u00a0"}}, "make (completed)"},
      {"a risk that is no text", {{"risk", 5}, {"timed_out", true}}, "make (timed out)"},
      {"details that are no object", nlohmann::json::array({true}), "make (completed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_command_summary(&c.details, "make"), c.expected);
  }
  // Null details are accepted and read like details that carry no state.
  EXPECT_EQ(format_command_summary(nullptr, "ls"), "ls (completed)");
}

TEST(TurnSummary, DetailStringsAreTrimmedTextsThatAreNotBlank) {
  // The path is wrapped in an em space (U+2003) and a newline, so trimming has to know Unicode
  // spaces as well as the ASCII ones.
  const nlohmann::json details = {
      {"path", "\u2003 src/a.rs \n"}, {"blank", " \t"}, {"number", 4}, {"empty", ""}};
  EXPECT_EQ(detail_string(&details, "path"), "src/a.rs");
  // Blank, empty, wrongly typed and missing values all give the same nullopt, so a caller has one
  // case to handle instead of four.
  for (const char* key : {"blank", "number", "empty", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(detail_string(&details, key), std::nullopt);
  }
  // A JSON string is not an object, even when its text equals the key. Looking up a key in it must
  // give nullopt and not throw.
  const nlohmann::json text = "path";
  EXPECT_EQ(detail_string(&text, "path"), std::nullopt);
  EXPECT_EQ(detail_string(nullptr, "path"), std::nullopt);
}

TEST(TurnSummary, FinishedToolsAddTheirPathsCommandsAndFailures) {
  struct Case {
    const char* name;
    TurnEvent event;
    std::set<std::string> paths;
    std::vector<std::string> commands;
    std::vector<std::string> failed;
  };
  // Paths, commands and failures are gathered independently: a call that failed still adds its
  // path or command, and its failure line is the tool name, a colon and the summary. Single paths
  // are trimmed, but the entries of a multi-patch list are not: " c " and "" stay as they are, and
  // only the number 7 is dropped. In the last row the content cannot be parsed, so the path inside
  // it is not picked up, while the failure still comes from the event's own fields.
  const Case cases[] = {
      {"a blank command adds nothing",
       tool_finished("bash", true, {{"command", " \n "}, {"exit_code", 0}}),
       {},
       {},
       {}},
      {"a command is trimmed",
       tool_finished("bash", true, {{"command", " ls -l "}}),
       {},
       {"ls -l (completed)"},
       {}},
      {"a failed write keeps its path and adds its failure",
       tool_finished("write_file", false, {{"path", "src/x.rs"}}, "permission denied"),
       {"src/x.rs"},
       {},
       {"write_file: permission denied"}},
      {"a failed command is still listed",
       tool_finished("bash", false, {{"command", "false"}, {"exit_code", 1}}, "exit 1"),
       {},
       {"false (exit 1)"},
       {"bash: exit 1"}},
      {"a rename adds both ends",
       tool_finished("rename_file", true, {{"from", "a"}, {"to", " b "}}),
       {"a", "b"},
       {},
       {}},
      {"a rename without a target",
       tool_finished("rename_file", true, {{"from", "a"}, {"to", ""}}),
       {"a"},
       {},
       {}},
      {"multi-patch paths are kept as given",
       tool_finished("apply_multi_patch", true, {{"paths", {" c ", "", 7, "d"}}}),
       {" c ", "", "d"},
       {},
       {}},
      {"multi-patch paths that are no list",
       tool_finished("apply_multi_patch", true, {{"paths", "e"}}),
       {},
       {},
       {}},
      {"a deleted path", tool_finished("delete_file", true, {{"path", "old"}}), {"old"}, {}, {}},
      {"other tools change nothing", tool_finished("read_file", true, {{"path", "seen"}}), {}, {}, {}},
      {"a result that is not JSON fails with the call's summary",
       TurnEvent::ToolFinished{.call_id = "c",
                               .name = "write_file",
                               .success = false,
                               .summary = "boom",
                               .content = "not json {\"path\":\"p\"}",
                               .trace = {}},
       {},
       {},
       {"write_file: boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliTurnSummary summary;
    summary.record_event(c.event);
    // All three collections are compared for each row, so an effect that lands in the wrong one
    // fails as well as one that is missing.
    EXPECT_EQ(summary.changed_paths, c.paths);
    EXPECT_EQ(summary.commands, c.commands);
    EXPECT_EQ(summary.failed_tools, c.failed);
  }
}

TEST(TurnSummary, TheLastCancellationStandsAndAPromptStartsAfresh) {
  CliTurnSummary summary;
  summary.record_event(
      TurnEvent::ApprovalResolved{.call_id = "c1", .name = "bash", .approved = true, .trace = {}});
  summary.record_event(
      TurnEvent::ApprovalResolved{.call_id = "c2", .name = "write_file", .approved = false, .trace = {}});
  // This cancellation failed, and the next one replaces it even though its request id is empty, so
  // the outcome does not depend on matching ids.
  summary.record_event(TurnEvent::CancellationResolved{
      .request_id = "r1", .success = false, .summary = "too late", .trace = {}});
  summary.record_event(
      TurnEvent::CancellationResolved{.request_id = {}, .success = true, .summary = "stopped", .trace = {}});
  // Completing the turn clears nothing: the approvals and the cancellation are still rendered
  // afterwards.
  summary.record_event(TurnEvent::TurnComplete{.finish_reason = "stop", .trace = {}});
  EXPECT_EQ(summary.render("stop"),
            "Status: stop\nChanged paths: none\nCommands: none\nFailed tools: none\n"
            "Approvals: approved bash, denied write_file\nCancellation: acknowledged: stopped");

  // Adds a changed path and a failed tool, so that the prompt below has those lists to clear
  // besides the approvals and the cancellation.
  summary.record_event(tool_finished("write_file", false, {{"path", "p"}}));
  summary.record_event(TurnEvent::UserPrompt{.prompt = "next"});
  // Comparing with a new summary covers each rendered line at once; state that outlived the prompt
  // would show up in one of them.
  EXPECT_EQ(summary.render("completed"), CliTurnSummary{}.render("completed"));
}

}  // namespace
}  // namespace kelvane::app
