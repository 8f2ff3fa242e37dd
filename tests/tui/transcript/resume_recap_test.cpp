/*
 * Pins the exact text produced from stored session events and from background transcript entries.
 * Small builders make events with just the fields a case needs, and the tests pass lists of them
 * to the recap and audit functions and compare the whole result or its lines. The recap looks at
 * how the log ended and at root messages, while the audit tallies the log from its start. The last
 * two tests move from events to finished transcript entries, first one summary at a time and then
 * a group joined into a single line. Event order inside a list matters, because later events can
 * replace or clear earlier ones.
 */
#include "tui/transcript/resume_recap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/record/session_event.hpp"

namespace kelvane::tui {
namespace {

using RecapEvent = session::SessionEvent;

// Depth 1 puts an event inside a recursive call. The recap leaves such messages out of its root
// list, but the audit still counts such a prompt.
const session::ExecutionTrace kChild{"tree", "rc_1", std::nullopt, 1};
// Carries a trace yet sits at depth 0, so it separates "has a trace" from "is recursive": messages
// with it must still count as root.
const session::ExecutionTrace kRootDepth0{"tree", std::nullopt, std::nullopt, 0};

// Leaving out the trace means root scope, which is what most cases here need.
RecapEvent recap_user(std::string text, std::optional<session::ExecutionTrace> trace = std::nullopt) {
  return RecapEvent::UserMessage{{}, std::move(text), std::move(trace)};
}
RecapEvent recap_assistant(std::string text, std::optional<session::ExecutionTrace> trace = std::nullopt) {
  return RecapEvent::AssistantMessage{{}, std::move(text), {}, {}, {}, std::move(trace)};
}
// Sets just the command and the outcome, since the expected verification lines are built from
// these two; the other run fields keep their defaults.
RecapEvent recap_verification(std::string command, bool success) {
  repo_profile::VerificationRun run;
  run.command = std::move(command);
  run.success = success;
  return RecapEvent::VerificationRun{{}, run, std::nullopt};
}
RecapEvent recap_closed(std::string reason) { return RecapEvent::SessionClosed{{}, std::move(reason)}; }
RecapEvent recap_error(std::string message) {
  return RecapEvent::Error{{}, std::move(message), std::nullopt};
}
// The status is copied rather than moved because the next field is built from it. The recap cases
// never expect the "detail of" text, so its appearance there would fail the comparison.
RecapEvent recap_turn_summary(std::string status) {
  return RecapEvent::TurnSummary{{}, status, "detail of " + status, {}};
}

// Splits at line feeds and keeps empty pieces, so blank separator lines stay visible to the
// comparisons. The result has at least one element: "" gives one empty line and "a\n" gives "a"
// and "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // On the last line end is npos, so the length is huge and substr clamps it to the rest of the
    // text. start can equal the text size after a final line feed, which substr accepts and
    // answers with an empty string.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Counts pieces, not bytes: a two-byte letter repeated 181 times is 181 characters but 362 bytes,
// which is what the truncation cases rely on.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The limit is 180 characters including the dots: 180 are kept whole, while 181 become 177 plus
// "..." and so end at 180 again. Two-byte letters give the same numbers, so a cut by bytes would
// fail here. Runs of white space, a no-break space included, become one space and vanish at both
// ends.
TEST(TruncateSummaryLine, CollapsesWhiteSpaceAndCutsByCharacters) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"collapse", "  a \t b\n\nc\u00a0 ", "a b c"},
      {"only_space", " \t\n \r\n", ""},
      {"180_kept", repeated("x", 180), repeated("x", 180)},
      {"181_cut", repeated("x", 181), repeated("x", 177) + "..."},
      {"181_two_byte_cut", repeated("\xC3\xA9", 181), repeated("\xC3\xA9", 177) + "..."},
      {"180_two_byte_kept", repeated("\xC3\xA9", 180), repeated("\xC3\xA9", 180)},
      {"collapse_before_count", repeated("ab  ", 60),
       [] {
         // The raw input is 60 * 4 = 240 characters, over the limit. Collapsing leaves 59 * 3 + 2,
         // which fits, so a version that measured before collapsing would wrongly add dots.
         std::string joined = repeated("ab ", 59) + "ab";  // 179 characters
         return joined;
       }()},
  };
  for (const Case& c : cases) {
    // Adds the row name to a failure message, as the loop would otherwise report the same source
    // line for every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_summary_line(c.input), c.expected);
  }
}

// An empty log gives no recap at all rather than one full of zeros; the audit text below does the
// opposite.
TEST(ResumeRecap, NothingForNoEvents) { EXPECT_EQ(resume_recap_from_events({}), std::nullopt); }

// The later passing run replaces the earlier failed one in the verification line. The blank
// assistant message is neither counted nor listed, which leaves two root messages. Three tool
// calls appear in the events, two invocations and one request inside a message, yet the count is
// 2.
TEST(ResumeRecap, FullRecapOfACleanSession) {
  const std::vector<RecapEvent> events{
      recap_user("first  question\nspread"),
      RecapEvent::ToolInvocation{{}, "c1", "bash", {}, std::nullopt},
      RecapEvent::ToolInvocation{{}, "c2", "bash", {}, kChild},
      recap_verification("make a", false),
      recap_verification("make b", true),
      RecapEvent::AssistantMessage{{}, " ", {{"c3", "read_file", {}}}, {}, {}, std::nullopt},
      recap_assistant("done"),
      recap_closed("quit"),
  };
  // Compared as one string so that the blank line before the message list and the lack of a final
  // line feed are pinned too.
  EXPECT_EQ(resume_recap_from_events(events),
            "Recent root exchange(s): 2\n"
            "Tool calls recorded: 2\n"
            "Verification: last verification passed: make b\n"
            "Interruption: session closed: quit\n"
            "Unresolved errors: none detected\n"
            "\n"
            "Last root messages:\n"
            "- User: first question spread\n"
            "- Assistant: done");
}

// No case here has a message, so the expected lines stop after the errors and the "Last root
// messages" part is absent.
TEST(ResumeRecap, OptionalLinesFollowHowTheSessionEnded) {
  struct Case {
    const char* name;
    std::vector<RecapEvent> events;
    std::vector<std::string> expected;
  };
  // The ending picks the fourth line: a close gives its reason, an interruption after an earlier
  // close wins over it, and a log with neither is reported as a possible crash even after a
  // completed turn. Errors count as resolved once a turn ends as "completed" or "user stopped",
  // but not as "failed" or "Completed". In the newest-first row "old" is cleared, while "first
  // bad" survives the failed turn and is listed after "second" with its spaces collapsed.
  const std::vector<Case> cases{
      {"crash_after_completed_turn",
       {recap_verification("make", false), recap_turn_summary("completed")},
       {"Recent root exchange(s): 0", "Tool calls recorded: 0",
        "Verification: last verification failed: make",
        "Session status: did not close cleanly (possible crash)", "Unresolved errors: none detected"}},
      {"interrupted_after_earlier_close",
       {recap_closed("quit"), RecapEvent::TurnInterrupted{{}, {"a", "b"}, std::nullopt}},
       {"Recent root exchange(s): 0", "Tool calls recorded: 0", "Verification: no verification recorded",
        "Interruption: last turn was interrupted (2 orphan call(s))", "Unresolved errors: none detected"}},
      {"errors_after_completed_turn_newest_first",
       {recap_error("old"), recap_turn_summary("completed"), recap_error("first  bad"),
        recap_turn_summary("failed"), recap_error("second"), recap_closed("quit")},
       {"Recent root exchange(s): 0", "Tool calls recorded: 0", "Verification: no verification recorded",
        "Interruption: session closed: quit", "Unresolved errors:", "- second", "- first bad"}},
      {"stopped_turn_resolves",
       {recap_error("old"), recap_turn_summary("user stopped")},
       {"Recent root exchange(s): 0", "Tool calls recorded: 0", "Verification: no verification recorded",
        "Session status: did not close cleanly (possible crash)", "Unresolved errors: none detected"}},
      {"status_test_is_case_sensitive",
       {recap_error("old"), recap_turn_summary("Completed")},
       {"Recent root exchange(s): 0", "Tool calls recorded: 0", "Verification: no verification recorded",
        "Session status: did not close cleanly (possible crash)", "Unresolved errors:", "- old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recap = resume_recap_from_events(c.events);
    // Stops the test before the dereference below if a row gives no recap.
    ASSERT_TRUE(recap);
    EXPECT_EQ(lines_of(*recap), c.expected);
  }
}

// Messages q0 to a19 are 20 in number, of which the last eight, 12 to 19, remain. The first line
// also says 8, so it counts the kept messages and not the whole log.
TEST(ResumeRecap, ListsTheLastEightRootMessagesOldestFirst) {
  std::vector<RecapEvent> events;
  for (int i = 0; i < 20; ++i) {
    // Even numbers are user questions and odd ones are answers, so both the speaker and the
    // position of a kept line can be read from its text.
    events.push_back(i % 2 == 0 ? recap_user("q" + std::to_string(i))
                                : recap_assistant("a" + std::to_string(i)));
  }
  events.push_back(recap_user("child", kChild));  // recursive scope: not a root message
  events.push_back(recap_assistant("  \n"));      // blank: not a root message
  events.push_back(recap_closed("quit"));
  const std::vector<std::string> lines = lines_of(*resume_recap_from_events(events));
  EXPECT_EQ(lines.front(), "Recent root exchange(s): 8");
  // Nine lines from the end are the heading plus the eight messages. Had the child or the blank
  // message been kept, it would push q12 out and the comparison would fail.
  const std::vector<std::string> tail(lines.end() - 9, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Last root messages:", "- User: q12", "- Assistant: a13",
                                            "- User: q14", "- Assistant: a15", "- User: q16",
                                            "- Assistant: a17", "- User: q18", "- Assistant: a19"}));
}

// The message is cut to 177 + 3 = 180 characters by itself; the "- User: " label comes on top of
// that and does not use up the limit.
TEST(ResumeRecap, DepthZeroTraceIsRootAndLongMessagesAreCut) {
  const std::vector<RecapEvent> events{recap_user(repeated("y", 200), kRootDepth0), recap_closed("quit")};
  const std::vector<std::string> lines = lines_of(*resume_recap_from_events(events));
  EXPECT_EQ(lines.front(), "Recent root exchange(s): 1");
  EXPECT_EQ(lines.back(), "- User: " + repeated("y", 177) + "...");
}

// Empty groups are spelled "none" instead of being dropped, while the "Latest summary" part
// disappears when no turn summary exists.
TEST(AuditText, EmptySessionHasZeroCountsAndNoSummary) {
  EXPECT_EQ(audit_text_from_events({}),
            "Prompts: 0\nApprovals: none\nCancellations: none\nVerification: none\nErrors: none");
}

// Approvals are cut to eight and errors to four, counted from the oldest, with the remainder given
// as a number: 10 - 8 = 2 and 5 - 4 = 1. This is the reverse of the recap, which lists the newest
// errors first.
TEST(AuditText, ListsAreCutToTheirOldestItems) {
  std::vector<RecapEvent> events;
  for (int i = 0; i < 10; ++i) {
    // The tool number shows which items survive the cut, and i != 1 makes exactly one denial so
    // that both words appear in the list.
    events.push_back(
        RecapEvent::ApprovalResolved{{}, "c", "tool" + std::to_string(i), i != 1, "", std::nullopt});
  }
  for (int i = 0; i < 5; ++i) events.push_back(recap_error("e" + std::to_string(i)));
  // One prompt from a recursive call and one from the root give "Prompts: 2", so depth does not
  // filter here.
  events.push_back(recap_user("p", kChild));
  events.push_back(recap_user("p"));
  events.push_back(RecapEvent::CancellationResolved{{}, true, "stopped", std::nullopt, std::nullopt});
  events.push_back(RecapEvent::CancellationResolved{{}, false, "http 500", std::nullopt, std::nullopt});
  events.push_back(recap_verification("make", true));
  events.push_back(recap_verification("lint", false));
  // Two summaries are needed to show that the later one wins; its line feed is kept as it is. The
  // completed status here does not clear the errors recorded before it, unlike in the recap.
  events.push_back(RecapEvent::TurnSummary{{}, "completed", "first", std::nullopt});
  events.push_back(RecapEvent::TurnSummary{{}, "failed", "Status: failed\nCommands: none", std::nullopt});
  EXPECT_EQ(audit_text_from_events(events),
            "Prompts: 2\n"
            "Approvals: approved tool0, denied tool1, approved tool2, approved tool3, approved tool4, "
            "approved tool5, "
            "approved tool6, approved tool7, ... 2 more\n"
            "Cancellations: acknowledged: stopped, failed: http 500\n"
            "Verification: passed make, failed lint\n"
            "Errors: e0, e1, e2, e3, ... 1 more\n"
            "Latest summary:\n"
            "Status: failed\nCommands: none");
}

// The kind, derived from the title, decides whether the summary comes from the title or from the
// body.
TEST(BackgroundEntrySummary, ByNavigatorKind) {
  struct Case {
    const char* name;
    TranscriptEntry entry;
    std::string expected;
  };
  // An invocation title is reduced to the name between its brackets, but "Tool invocation (" is
  // just the 17-byte prefix with nothing to strip, so it is shown unchanged. Recursive,
  // configuration and approval rows use the title with a small first letter. A handle uses its
  // first body line and may stay empty, whereas an event with a blank body falls back to its
  // title.
  const std::vector<Case> cases{
      {"invocation", plain_entry("Tool invocation (read_file)", "{}"), "invoke read_file"},
      {"invocation_empty_name", plain_entry("Tool invocation ()", "{}"), "invoke "},
      {"invocation_17_bytes", plain_entry("Tool invocation (", "{}"), "Tool invocation ("},
      {"recursive", plain_entry("Recursive call started", "Call: x"), "recursive call started"},
      {"configuration", plain_entry("Model changed", "Previous: a\nCurrent: b"), "model changed"},
      {"approval", plain_entry("Approval approved", "ran ls"), "approval approved"},
      {"handle", plain_entry("Context handle", "  Created h1 \nKind: k"), "Created h1"},
      {"handle_empty", plain_entry("Context handle", ""), ""},
      {"event", plain_entry("Skill loaded", "deploy\nDeploy it"), "deploy"},
      {"event_empty_body", plain_entry("Session Closed", " \n"), "Session Closed"},
      {"other_kind", plain_entry("You", "hello\nworld"), "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(background_entry_summary(c.entry), c.expected);
  }
  // The trace must not add a depth prefix such as "[d1 rc_1]" to this summary; navigator_summary
  // does add one.
  TranscriptEntry traced = plain_entry("Model changed", "x");
  traced.trace = kChild;
  EXPECT_EQ(background_entry_summary(traced), "model changed");
}

// Summaries are computed first and empty ones dropped, so the number in the text is that of the
// kept summaries, not of the indices passed in.
TEST(BackgroundGroupSummary, CountsKeptSummaries) {
  // Positions matter, since the cases below refer to them: 1 and 2 have empty summaries, and 6 is
  // the last valid index.
  const std::vector<TranscriptEntry> transcript{
      plain_entry("Tool invocation (bash)", "{}"),
      plain_entry("Context handle", ""),
      plain_entry("Context handle", ""),
      plain_entry("Model changed", "x"),
      plain_entry("Approval denied", "no"),
      plain_entry("Skill loaded", "deploy"),
      plain_entry("Recursive call finished", "Call: a"),
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> indices;
    std::string expected;
  };
  // Indices 42 and 99 lie outside the transcript and are skipped without failing. One kept summary
  // stands alone without a count. With five kept, the first two are written out and the rest
  // become 5 - 2 = 3, shown as "+3 more".
  const std::vector<Case> cases{
      {"none", {}, "background updates"},
      {"only_empty_or_outside", {1, 2, 99}, "background updates"},
      {"one_kept", {0, 1, 2}, "invoke bash"},
      {"two", {3, 4}, "2 background updates: model changed; approval denied"},
      {"five", {0, 3, 4, 5, 6, 42}, "5 background updates: invoke bash; model changed; +3 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(background_group_summary(transcript, c.indices), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::tui
