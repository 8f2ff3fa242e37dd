#include "controller/runtime_event.hpp"

namespace kelvane::controller {

RuntimeEvent::RuntimeEvent(const RuntimeEvent&) = default;
RuntimeEvent::RuntimeEvent(RuntimeEvent&&) noexcept = default;
RuntimeEvent& RuntimeEvent::operator=(const RuntimeEvent&) = default;
RuntimeEvent& RuntimeEvent::operator=(RuntimeEvent&&) noexcept = default;
RuntimeEvent::~RuntimeEvent() = default;
bool RuntimeEvent::operator==(const RuntimeEvent&) const = default;

namespace {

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

const session::ExecutionTrace* RuntimeEvent::trace() const {
  return std::visit([](const auto& kind) { return session::trace_member(kind); }, value);
}

}  // namespace kelvane::controller
