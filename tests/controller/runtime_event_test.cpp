/*
 * Pins what an event of a turn looks like from outside: its kind name, the trace that places it in
 * the call tree, and the line it prints on the console. An event wraps one of several payload
 * structs, and the trace accessor and the renderer both depend on which one it holds. Rendering
 * joins the two: the text comes from the payload, and a prefix is put before it when the trace
 * belongs to a nested call. The assignment test guards the switch from one payload to another.
 */
#include "controller/runtime_event.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::controller {
namespace {

using Trace = session::ExecutionTrace;

// Three levels of one tree, with the fields giving the tree, the call, the parent call and the
// depth. The grandchild names rcall_a, the child's call, as its parent.
const Trace kRoot{"tree_1", std::nullopt, std::nullopt, 0};
const Trace kChild{"tree_1", "rcall_a", std::nullopt, 1};
const Trace kGrandchild{"tree_1", "rcall_b", "rcall_a", 2};

// The order is part of the expectation, so a new kind has to be inserted here at the position
// where it is declared. The last check ties an actual event to its entry in the list.
TEST(RuntimeEvent, KindsAreNamedInDeclarationOrder) {
  const std::vector<std::string_view> want{"user_prompt",
                                           "model_request_started",
                                           "assistant_delta",
                                           "assistant_draft_sync",
                                           "assistant_tool_calls",
                                           "progress",
                                           "protocol_repair",
                                           "assistant_message_saved",
                                           "tool_started",
                                           "tool_finished",
                                           "tool_output_chunk",
                                           "approval_requested",
                                           "approval_resolved",
                                           "cancellation_requested",
                                           "cancellation_resolved",
                                           "context_handle_created",
                                           "recursive_call_started",
                                           "recursive_call_finished",
                                           "turn_complete",
                                           "error"};
  const auto& names = runtime_event_kind_names();
  // Copied into a vector so that the comparison covers length, order and text in one step.
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), want);
  EXPECT_EQ(RuntimeEvent(RuntimeEvent::TurnComplete{std::nullopt, kRoot}).kind_name(), "turn_complete");
}

// A null pointer means "no trace", either because the kind has none or because its optional one
// was left empty. The pointer is checked fatally before each dereference.
TEST(RuntimeEvent, TraceIsAbsentForThePromptAndForAnOptionalTraceLeftOut) {
  EXPECT_EQ(RuntimeEvent(RuntimeEvent::UserPrompt{"hi"}).trace(), nullptr);
  EXPECT_EQ(RuntimeEvent(RuntimeEvent::Error{"boom", std::nullopt}).trace(), nullptr);
  const RuntimeEvent with_trace = RuntimeEvent::Error{"boom", kChild};
  ASSERT_NE(with_trace.trace(), nullptr);
  EXPECT_EQ(*with_trace.trace(), kChild);
  const RuntimeEvent tool = RuntimeEvent::ToolStarted{"c1", "bash", kGrandchild};
  ASSERT_NE(tool.trace(), nullptr);
  EXPECT_EQ(*tool.trace(), kGrandchild);
}

// Assigns across all ordered pairs of the four samples. That includes different kinds, two values
// of the same kind, and an event onto an equal one, so both replacing the held payload and
// assigning within it are exercised.
TEST(RuntimeEvent, AssignmentTakesTheOtherKindAndValue) {
  const std::vector<RuntimeEvent> events{
      RuntimeEvent::UserPrompt{"hi"},
      RuntimeEvent::ToolStarted{"c1", "bash", kChild},
      RuntimeEvent::ToolStarted{"c2", "read_file", kRoot},
      RuntimeEvent::Error{"boom", std::nullopt, {"cause"}},
  };
  for (const RuntimeEvent& from : events) {
    for (const RuntimeEvent& to : events) {
      // The targets are fresh copies, as the samples have to stay intact for the remaining pairs.
      RuntimeEvent copied = to;
      copied = from;
      EXPECT_EQ(copied, from);
      RuntimeEvent moved = to;
      // The move takes from a copy, so `from` can still serve as the expected value afterwards.
      RuntimeEvent source = from;
      moved = std::move(source);
      EXPECT_EQ(moved, from);
      // Self-assignment must keep the value; an assignment that discarded its old payload before
      // reading the source would lose it here.
      RuntimeEvent& self = moved;
      moved = self;
      EXPECT_EQ(moved, from);
    }
  }
}

// An empty optional means that no line is printed, which differs from printing an empty one.
// Streaming deltas, draft syncs and blank assistant messages fall into that group.
TEST(RuntimeEvent, EveryKindRendersItsConsoleLine) {
  struct Case {
    const char* name;
    RuntimeEvent event;
    std::optional<std::string> want;
  };
  using E = RuntimeEvent;
  // White space is handled per kind. A saved assistant message is trimmed on both sides, including
  // the no-break space, and one holding only white space such as an em space prints nothing. Tool
  // output loses only its trailing part: "  warn\n\n" keeps its indent, which gives three spaces
  // after "stderr:" with the separator. A cancellation without a request id speaks of the "active
  // turn", and a completed turn without a reason prints "completed".
  const Case cases[] = {
      {"prompt has no prefix even in a child", E::UserPrompt{"fix it"}, "you> fix it"},
      {"model request", E::ModelRequestStarted{3, kRoot}, "model> request 3"},
      {"delta prints nothing", E::AssistantDelta{"abc", kRoot}, std::nullopt},
      {"draft sync prints nothing", E::AssistantDraftSync{"abc", kRoot}, std::nullopt},
      {"tool calls", E::AssistantToolCalls{{"read_file", "bash"}, kRoot},
       "assistant requested tools: read_file, bash"},
      {"empty tool calls end after the colon", E::AssistantToolCalls{{}, kRoot},
       "assistant requested tools: "},
      {"progress with status",
       E::Progress{.status = "queued", .message = "waiting for a node", .trace = kRoot},
       "progress> [queued] waiting for a node"},
      {"progress without status", E::Progress{.message = "retrying", .trace = kRoot}, "progress> retrying"},
      {"protocol repair", E::ProtocolRepair{"reissuing", kRoot}, "protocol repair> reissuing"},
      {"assistant message trimmed", E::AssistantMessageSaved{"\n  Done.\u00a0\n", {}, std::nullopt, kRoot},
       "assistant> Done."},
      {"blank assistant message prints nothing",
       E::AssistantMessageSaved{" \n\t\u2003", {}, std::nullopt, kRoot}, std::nullopt},
      {"tool start", E::ToolStarted{"c1", "bash", kRoot}, "tool start> bash"},
      {"tool done ok", E::ToolFinished{"c1", "bash", true, "ran", "{}", kRoot}, "tool done> bash (ok) ran"},
      {"tool done failed", E::ToolFinished{"c1", "bash", false, "exit 1", "{}", kRoot},
       "tool done> bash (failed) exit 1"},
      {"tool output keeps leading and drops trailing white space",
       E::ToolOutputChunk{"c1", "bash", "stderr", "  warn\n\n", kRoot}, "tool output> bash stderr:   warn"},
      {"approval needed", E::ApprovalRequested{"c1", "bash", "bash rm x", kRoot}, "approval needed> bash"},
      {"approval granted", E::ApprovalResolved{"c1", "bash", true, kRoot}, "approval granted> bash"},
      {"approval denied", E::ApprovalResolved{"c1", "bash", false, kRoot}, "approval denied> bash"},
      {"cancel requested with id", E::CancellationRequested{"req_9", kRoot}, "cancel requested> req_9"},
      {"cancel requested without id or trace", E::CancellationRequested{std::nullopt, std::nullopt},
       "cancel requested> active turn"},
      {"cancel acknowledged", E::CancellationResolved{"req_9", true, "cancelled", kRoot},
       "cancel acknowledged> req_9 cancelled"},
      {"cancel failed for the active turn",
       E::CancellationResolved{std::nullopt, false, "no answer", std::nullopt},
       "cancel failed> active turn no answer"},
      {"context handle", E::ContextHandleCreated{"ctx_1", "command_output", 42, kRoot},
       "context> ctx_1 command_output (42 bytes)"},
      {"recursive start shows the mode capitalised",
       E::RecursiveCallStarted{"rcall_a", session::RecursiveCallMode::Analysis, {"ctx_1"}, kRoot},
       "recursive start> rcall_a (Analysis)"},
      {"recursive done", E::RecursiveCallFinished{"rcall_a", false, "budget", {}, kRoot},
       "recursive done> rcall_a (failed) budget"},
      {"turn complete with reason", E::TurnComplete{"stop", kRoot}, "done> stop"},
      {"turn complete without reason", E::TurnComplete{std::nullopt, kRoot}, "done> completed"},
      {"error without trace", E::Error{"boom", std::nullopt}, "error> boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event.render_cli(), c.want);
  }
}

// The prefix depends on the depth, not on the call id: it appears from depth 1 on. A missing depth
// behaves like 0 even when a call id is present.
TEST(RuntimeEvent, LinesOfChildScopesNameTheirDepthAndCall) {
  struct Case {
    const char* name;
    std::optional<Trace> trace;
    std::string want;
  };
  // kGrandchild gives "[d2 rcall_b]", naming its own call rather than the parent. Where a nested
  // scope has no call id, the word "recursive" takes its place.
  const Case cases[] = {
      {"root", kRoot, "tool start> bash"},
      {"depth present but 0, with a call id", Trace{"t", "rcall_x", std::nullopt, 0}, "tool start> bash"},
      {"no depth", Trace{"t", "rcall_x", std::nullopt, std::nullopt}, "tool start> bash"},
      {"depth 1", kChild, "[d1 rcall_a] tool start> bash"},
      {"depth 2", kGrandchild, "[d2 rcall_b] tool start> bash"},
      {"depth without call id", Trace{"t", std::nullopt, std::nullopt, 1}, "[d1 recursive] tool start> bash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dereferencing is valid because each row sets a trace; a row without one would need a kind
    // whose trace is optional.
    EXPECT_EQ(RuntimeEvent(RuntimeEvent::ToolStarted{"c1", "bash", *c.trace}).render_cli(), c.want);
  }
  // Kinds with an optional trace take the prefix too; the prompt never does.
  EXPECT_EQ(RuntimeEvent(RuntimeEvent::Error{"boom", kChild}).render_cli(), "[d1 rcall_a] error> boom");
  // The message is trimmed before the prefix goes on, so its leading space does not end up between
  // the label and the text.
  EXPECT_EQ(
      RuntimeEvent(RuntimeEvent::AssistantMessageSaved{" hi ", {}, std::nullopt, kGrandchild}).render_cli(),
      "[d2 rcall_b] assistant> hi");
}

}  // namespace
}  // namespace kelvane::controller
