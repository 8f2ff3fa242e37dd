/*
 * Defines the event's copy, move and conversion members, the names of its kinds and the making of
 * its channel. A kind record is wrapped into the variant by a converting constructor, and later
 * reads go by the active alternative: `kind_name` by its index, `trace` by a visit. The name table
 * is tied to the variant's list of kinds by position alone, so the two must change together.
 */
#include "controller/runtime_event.hpp"

#include <memory>
#include <type_traits>
#include <utility>

namespace kelvane::controller {

RuntimeEvent::RuntimeEvent(const RuntimeEvent&) = default;
RuntimeEvent::RuntimeEvent(RuntimeEvent&&) noexcept = default;
// Assignment builds the new kind in place rather than assigning kind to
// kind: every kind moves without throwing, and this spares the variant's
// per-kind assignments.
RuntimeEvent& RuntimeEvent::operator=(const RuntimeEvent& other) {
  // The copy is finished before the old value is touched, so a copy that throws leaves this event
  // as it was.
  if (this != &other) *this = RuntimeEvent(other);
  return *this;
}
// The move assignment below destroys the old value before it builds the new one, and nothing could
// restore it if the building threw. A new kind whose move may throw therefore stops the build
// here.
static_assert(std::is_nothrow_move_constructible_v<RuntimeEvent::Variant>);
RuntimeEvent& RuntimeEvent::operator=(RuntimeEvent&& other) noexcept {
  // Moving an event onto itself would otherwise destroy the value it is about to read.
  if (this != &other) {
    std::destroy_at(&value);
    std::construct_at(&value, std::move(other.value));
  }
  return *this;
}
RuntimeEvent::~RuntimeEvent() = default;
bool RuntimeEvent::operator==(const RuntimeEvent&) const = default;

RuntimeEvent::RuntimeEvent(UserPrompt kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(ModelRequestStarted kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(AssistantDelta kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(AssistantDraftSync kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(AssistantToolCalls kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(Progress kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(ProtocolRepair kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(AssistantMessageSaved kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(ToolStarted kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(ToolFinished kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(ToolOutputChunk kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(ApprovalRequested kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(ApprovalResolved kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(CancellationRequested kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(CancellationResolved kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(ContextHandleCreated kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(RecursiveCallStarted kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(RecursiveCallFinished kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(TurnComplete kind) : value(std::move(kind)) {}
RuntimeEvent::RuntimeEvent(Error kind) : value(std::move(kind)) {}

std::pair<RuntimeEventSender, RuntimeEventReceiver> runtime_event_channel() {
  return task::channel<RuntimeEvent>();
}

namespace {

// Must follow the order of `Variant`: `ToolStarted` has index 8 and so reads "tool_started". One
// name too many does not compile, but one too few does, leaving an empty name at the end.
constexpr std::array<std::string_view, RuntimeEvent::kKindCount> kRuntimeEventKindNames{
    "user_prompt",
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
    "error",
};

}  // namespace

const std::array<std::string_view, RuntimeEvent::kKindCount>& runtime_event_kind_names() {
  return kRuntimeEventKindNames;
}

std::string_view RuntimeEvent::kind_name() const { return kRuntimeEventKindNames[value.index()]; }

// The visitor takes the kind by reference, not as a copy, so the pointer can refer to the trace
// inside this event. Use it only while the event lives and keeps its value.
const session::ExecutionTrace* RuntimeEvent::trace() const {
  return std::visit([](const auto& kind) { return session::trace_member(kind); }, value);
}

}  // namespace kelvane::controller

namespace kelvane::task {
// These match the `extern template` declarations in the header; without them, files that use the
// channel would not link.
template class Sender<controller::RuntimeEvent>;
template class Receiver<controller::RuntimeEvent>;
}  // namespace kelvane::task
