// The JSON a daemon run stores for each runtime event and lifecycle step,
// the server-sent event of a stored row, and the run's output summary.
#include "daemon/runs/run_events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "controller/runtime_event.hpp"
#include "daemon/runs/run_execution.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/write.hpp"
#include "session/record/session_event.hpp"
#include "state/local_state.hpp"

namespace kelvane::daemon {
namespace {

using controller::RuntimeEvent;

// The trace of a root call: depth 0 and neither of the two call ids. It serves both the runtime
// events and the session events below.
session::ExecutionTrace payload_root_trace() {
  return {.call_tree_id = "ct",
          .recursive_call_id = std::nullopt,
          .parent_recursive_call_id = std::nullopt,
          .recursive_depth = 0};
}

/// The payload's text without its "at", after checking that "at" is a
/// daemon time.
std::string without_time(nlohmann::json payload) {
  // The call to at() throws when the key is missing, so a payload without a time fails the test.
  const std::string at = payload.at("at").get<std::string>();
  // The fraction is absent or has 3, 6 or 9 digits, and the zone is written as Z. So 05:06:07Z and
  // 05:06:07.250Z pass, while 05:06:07.25Z does not.
  EXPECT_TRUE(
      std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")))
      << at;
  // The time differs on each run. With it gone the rest can be compared as exact text; the payload
  // was taken by value, so the caller's copy keeps its "at".
  payload.erase("at");
  return kelvane::json::dump_compact(payload);
}

// Each row pairs an event with the exact text of its payload, and a check at the end makes sure
// that no kind was left out of the table.
TEST(RunEventPayload, EveryKindCarriesItsFieldsWithAbsentValuesAsNull) {
  // The one trace here with all four fields set, to show where the two call ids are written.
  const session::ExecutionTrace child{.call_tree_id = "ct",
                                      .recursive_call_id = "rc2",
                                      .parent_recursive_call_id = "rc1",
                                      .recursive_depth = 2};
  // Absent ids are left out of a trace, unlike the event's own absent fields, which are written as
  // null. Most rows end with this text, since "trace" sorts after their other keys.
  const std::string t = R"("trace":{"call_tree_id":"ct","recursive_depth":0})";
  struct Case {
    RuntimeEvent event;
    std::string expected;
  };
  // Empty text stays "" and an empty list stays [], so null is left to mean that a value is
  // absent. Keys are sorted at each depth: tool arguments given as z, a with y, b inside come out
  // as a with b, y inside, then z. A missing trace is null as a whole, while a trace without a
  // depth keeps only its call_tree_id. The kind of a context handle goes under "handle_kind",
  // because "kind" already names the event.
  const Case cases[] = {
      {RuntimeEvent::UserPrompt{"  fix it  "}, R"({"kind":"user_prompt","prompt":"  fix it  "})"},
      {RuntimeEvent::ModelRequestStarted{3, payload_root_trace()},
       R"({"iteration":3,"kind":"model_request_started",)" + t + "}"},
      {RuntimeEvent::AssistantDelta{"", payload_root_trace()},
       R"({"content":"","kind":"assistant_delta",)" + t + "}"},
      {RuntimeEvent::AssistantDraftSync{"draft", payload_root_trace()},
       R"({"content":"draft","kind":"assistant_draft_sync",)" + t + "}"},
      {RuntimeEvent::AssistantToolCalls{{}, payload_root_trace()},
       R"({"kind":"assistant_tool_calls","names":[],)" + t + "}"},
      {RuntimeEvent::Progress{.message = "waiting", .trace = payload_root_trace()},
       R"({"attempt":null,"kind":"progress","max_retries":null,"message":"waiting","milestone":null,)"
       R"("next_delay_ms":null,"queue_summary":null,"request_id":null,"retry_count":null,"status":null,)" +
           t + "}"},
      {RuntimeEvent::Progress{.request_id = "r",
                              .status = "queued",
                              .queue_summary = "2 ahead",
                              .retry_count = 1,
                              .attempt = 2,
                              .max_retries = 5,
                              .next_delay_ms = 1500,
                              .milestone = "m",
                              .message = "",
                              .trace = payload_root_trace()},
       R"({"attempt":2,"kind":"progress","max_retries":5,"message":"","milestone":"m","next_delay_ms":1500,)"
       R"("queue_summary":"2 ahead","request_id":"r","retry_count":1,"status":"queued",)" +
           t + "}"},
      {RuntimeEvent::ProtocolRepair{"empty reply", payload_root_trace()},
       R"({"kind":"protocol_repair","summary":"empty reply",)" + t + "}"},
      {RuntimeEvent::AssistantMessageSaved{
           "done",
           {{.id = "c1", .name = "bash", .arguments = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}},
           std::nullopt,
           payload_root_trace()},
       R"({"content":"done","finish_reason":null,"kind":"assistant_message_saved",)"
       R"("tool_calls":[{"arguments":{"a":{"b":3,"y":2},"z":1},"id":"c1","name":"bash"}],)" +
           t + "}"},
      {RuntimeEvent::ToolStarted{"c1", "bash", payload_root_trace()},
       R"({"call_id":"c1","kind":"tool_started","name":"bash",)" + t + "}"},
      {RuntimeEvent::ToolFinished{"c1", "bash", false, "exit 1", "out", payload_root_trace()},
       R"({"call_id":"c1","content":"out","kind":"tool_finished","name":"bash","success":false,"summary":"exit 1",)" +
           t + "}"},
      {RuntimeEvent::ToolOutputChunk{"c1", "bash", "stderr", "oops\n", payload_root_trace()},
       R"({"call_id":"c1","content":"oops\n","kind":"tool_output_chunk","name":"bash","stream":"stderr",)" +
           t + "}"},
      {RuntimeEvent::ApprovalRequested{"c1", "write_file", "write a.txt", payload_root_trace()},
       R"({"call_id":"c1","kind":"approval_requested","name":"write_file","summary":"write a.txt",)" + t +
           "}"},
      {RuntimeEvent::ApprovalResolved{"c1", "write_file", true, payload_root_trace()},
       R"({"approved":true,"call_id":"c1","kind":"approval_resolved","name":"write_file",)" + t + "}"},
      {RuntimeEvent::CancellationRequested{std::nullopt, std::nullopt},
       R"({"kind":"cancellation_requested","request_id":null,"trace":null})"},
      {RuntimeEvent::CancellationResolved{"r", true, "cancelled",
                                          session::ExecutionTrace{.call_tree_id = "ct",
                                                                  .recursive_call_id = std::nullopt,
                                                                  .parent_recursive_call_id = std::nullopt,
                                                                  .recursive_depth = std::nullopt}},
       R"({"kind":"cancellation_resolved","request_id":"r","success":true,"summary":"cancelled",)"
       R"("trace":{"call_tree_id":"ct"}})"},
      {RuntimeEvent::ContextHandleCreated{"ctx_1", "file", 12, payload_root_trace()},
       R"({"byte_size":12,"handle_id":"ctx_1","handle_kind":"file","kind":"context_handle_created",)" + t +
           "}"},
      {RuntimeEvent::RecursiveCallStarted{"rc2", session::RecursiveCallMode::Analysis, {"ctx_1"}, child},
       R"({"context_handle_ids":["ctx_1"],"kind":"recursive_call_started","mode":"Analysis",)"
       R"("recursive_call_id":"rc2","trace":{"call_tree_id":"ct","parent_recursive_call_id":"rc1",)"
       R"("recursive_call_id":"rc2","recursive_depth":2}})"},
      {RuntimeEvent::RecursiveCallStarted{
           "rc3", session::RecursiveCallMode::Execute, {}, payload_root_trace()},
       R"({"context_handle_ids":[],"kind":"recursive_call_started","mode":"Execute","recursive_call_id":"rc3",)" +
           t + "}"},
      {RuntimeEvent::RecursiveCallFinished{"rc2", true, "found it", {"ctx_1"}, payload_root_trace()},
       R"({"kind":"recursive_call_finished","recursive_call_id":"rc2","referenced_handle_ids":["ctx_1"],)"
       R"("success":true,"summary":"found it",)" +
           t + "}"},
      {RuntimeEvent::TurnComplete{"stop", payload_root_trace()},
       R"({"finish_reason":"stop","kind":"turn_complete",)" + t + "}"},
      {RuntimeEvent::Error{"model gone", std::nullopt},
       R"({"kind":"error","message":"model gone","trace":null})"},
  };
  // One flag for each kind, indexed by the position of the alternative that the event's value
  // holds. The count has to cover each such position, since operator[] does not check its index.
  std::vector<bool> seen(RuntimeEvent::kKindCount, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    seen[c.event.value.index()] = true;
    EXPECT_EQ(without_time(runtime_event_payload(c.event)), c.expected);
  }
  // A kind that gains no row in the table fails here by its number, so adding a kind to
  // RuntimeEvent means adding a case above.
  for (std::size_t kind = 0; kind < seen.size(); ++kind)
    EXPECT_TRUE(seen[kind]) << "no case of kind " << kind;
}

// The detail argument chooses the key that holds the text, "error" or "note"; without a detail
// neither key is written.
TEST(RunEventPayload, LifecycleEventsHoldTheirKeysInByteOrder) {
  EXPECT_EQ(without_time(lifecycle_event("running")), R"({"kind":"lifecycle","status":"running"})");
  EXPECT_EQ(without_time(lifecycle_event("failed", LifecycleDetail::Error, "resolve daemon runtime")),
            R"({"error":"resolve daemon runtime","kind":"lifecycle","status":"failed"})");
  // This check keeps the "at" in the text to show that it is written first, before "kind", "note"
  // and "status". The time itself may be any text here, since without_time checks its form
  // elsewhere.
  const std::string text = kelvane::json::dump_compact(
      lifecycle_event("cancelled", LifecycleDetail::Note, "active controller task aborted"));
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\{"at":"[^"]+","kind":"lifecycle","note":"active controller task aborted","status":"cancelled"\})")))
      << text;
}

TEST(RunEventPayload, AStoredRowBecomesOneRunEventWithItsIdAndTime) {
  // The offset +00:00 goes in and Z comes out, with the three digits of the fraction kept.
  state::RunEventRecord row{.id = 42,
                            .run_id = "run_1",
                            .at = state::parse_datetime("2026-03-04T05:06:07.250+00:00"),
                            .event = {{"kind", "assistant_delta"}, {"content", "hi"}}};
  // The row's id appears twice, as the id line of the server-sent event and inside the data. The
  // empty line at the end is what closes an event in that format.
  EXPECT_EQ(
      http_server::format_sse_event(run_event_sse_payload(row)),
      "event: run_event\nid: 42\n"
      R"(data: {"at":"2026-03-04T05:06:07.250Z","event":{"content":"hi","kind":"assistant_delta"},"id":42,"run_id":"run_1"})"
      "\n\n");
  // A row whose text was cut for size arrives as a string.
  row.event = R"({"kind":"tool_finished","content":"xx"...[truncated]"})";
  // Such a string is written as a JSON string with its quotes escaped. It is not put in as an
  // object, which a cut text could no longer be.
  EXPECT_EQ(
      run_event_sse_payload(row).data,
      R"({"at":"2026-03-04T05:06:07.250Z","event":"{\"kind\":\"tool_finished\",\"content\":\"xx\"...[truncated]\"}","id":42,"run_id":"run_1"})");
}

// The events page of a run lists its rows as their server-sent events do.
TEST(RunEventPayload, APageOfRowsHoldsEachRowAsItsEventDoes) {
  // The second row never sets its time, so the default one has to be written alike in both places
  // too.
  std::vector<state::RunEventRecord> rows(2);
  rows[0].id = 7;
  rows[0].run_id = "run_1";
  rows[0].at = state::parse_datetime("2026-03-04T05:06:07+00:00");
  // 18446744073709551615 is the largest unsigned 64-bit number; passing it through a signed
  // integer or a double would change it. The fraction and the negative number cover the other
  // number forms.
  rows[0].event = {{"kind", "usage"}, {"tokens", 18446744073709551615u}, {"ratio", 0.5}, {"delta", -3}};
  rows[1].id = 8;
  rows[1].run_id = "run_1";
  // A character beyond ASCII and the DEL byte: JSON allows both with or without an escape, so the
  // two writers have to make the same choice.
  rows[1].event = std::string("cut \u00e9\x7f");
  std::string expected = "[";
  // The text starts as "[", so a size above 1 means that a row is already in it and a comma is
  // due. The expected page is thus built from the single events, not written out by hand.
  for (const auto& row : rows) expected += (expected.size() > 1 ? "," : "") + run_event_sse_payload(row).data;
  expected += "]";
  std::string written;
  // The value is added to the end of the string, so it has to start empty for the comparison to
  // hold.
  kelvane::json::append_value(written, run_event_list(rows));
  EXPECT_EQ(written, expected);
}

// The time is left at its default and no tool calls are given, because the summary cases below
// differ only in kind, order and content of the events.
session::SessionEvent assistant_said(std::string content) {
  return {session::SessionEvent::AssistantMessage{.at = {},
                                                  .content = std::move(content),
                                                  .tool_calls = {},
                                                  .protocol_recoveries = {},
                                                  .finish_reason = std::nullopt,
                                                  .trace = payload_root_trace()}};
}
// An empty message is allowed and used below, to show that an error counts even without text.
session::SessionEvent error_recorded(std::string message) {
  return {
      session::SessionEvent::Error{.at = {}, .message = std::move(message), .trace = payload_root_trace()}};
}
session::SessionEvent user_said(std::string content) {
  return {session::SessionEvent::UserMessage{
      .at = {}, .content = std::move(content), .trace = payload_root_trace()}};
}

// The events stand in the order they were recorded, so the last one in a list is the newest.
TEST(RunOutputSummary, TakesTheNewestErrorOrNonBlankAnswerCutToTheLimit) {
  // The limit is 32768 bytes: a text of just that size passes whole, and one byte more brings the
  // cut and its mark.
  const std::string exact(32768, 'a');
  // 32767 ASCII bytes and a two-byte character straddling the limit.
  const std::string straddling = std::string(32767, 'b') + "\xC3\xA9";
  struct Case {
    const char* name;
    std::vector<session::SessionEvent> events;
    std::string expected;
  };
  // A blank answer is skipped and the one before it used, with its spaces kept. An error is not
  // skipped even when empty, so the result is then "". The mark for cut text is added after the
  // limit, so a cut summary is longer than 32768 bytes. In the last row the text has 32769 bytes
  // and a cut at 32768 would halve the final character, so only 32767 bytes are kept.
  const Case cases[] = {
      {"nothing", {}, "Run finished without assistant output."},
      {"only the prompt", {user_said("hi")}, "Run finished without assistant output."},
      {"blank answer passed over", {assistant_said("  first  "), assistant_said(" \n ")}, "  first  "},
      {"error after answer wins", {assistant_said("answer"), error_recorded("")}, ""},
      {"answer after error wins", {error_recorded("boom"), assistant_said("recovered")}, "recovered"},
      {"exactly at the limit", {assistant_said(exact)}, exact},
      {"one byte over", {assistant_said(exact + "a")}, exact + "\n...[output truncated]"},
      {"never splits a character",
       {assistant_said(straddling)},
       std::string(32767, 'b') + "\n...[output truncated]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_session_output(c.events), c.expected);
  }
}

// The result is optional: no value means an ordinary prompt, while an empty string means that the
// marker was there with nothing after it.
TEST(RunOutputSummary, OnlyAPromptThatBeginsWithTheMarkerIsAnAgenticTask) {
  struct Case {
    std::string prompt;
    std::optional<std::string> task;
  };
  // White space around the task is trimmed, newlines included. The marker has to be the very first
  // thing in the prompt, in lower case and with both closing colons, so a single space before it
  // makes the prompt an ordinary one.
  const Case cases[] = {
      {"::kelvane-agentic::   add tests  ", "add tests  "},
      {"::kelvane-agentic::\nadd tests", "add tests"},
      {"::kelvane-agentic::", ""},
      {"::kelvane-agentic:: \t\n", ""},
      {" ::kelvane-agentic:: x", std::nullopt},
      {"::KELVANE-AGENTIC:: x", std::nullopt},
      {"::kelvane-agentic: x", std::nullopt},
      {"::kelvane", std::nullopt},
      {"plain prompt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(agentic_task(c.prompt), c.task);
  }
}

}  // namespace
}  // namespace kelvane::daemon
