#pragma once
// The first message of every model request of a scope, and the metadata
// that tells the hosted service what kind of call the request is. Both are
// rebuilt for each request (repair reissues included) from the scope's
// parameters, the run's optional blocks and the controller's modes.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "config/modes.hpp"
#include "protocol/chat_completion_request.hpp"
#include "session/record/event_records.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::controller {

/// The system message: who the assistant is and where it works, the
/// scope's depth and mode, the interaction mode, the fixed tool rules, the
/// interaction mode's paragraph, then only when they apply: the recursion
/// paragraph (reasoning other than "standard"), the selected handles, the
/// repository profile, saved memory and skill context (each left out when
/// absent or only white space, inserted untrimmed otherwise) and the
/// analysis line.
vesk_core::models::ChatMessage system_message(
    const std::filesystem::path& workspace, config::ReasoningMode reasoning_mode,
    config::InteractionMode interaction_mode, const session::ExecutionTrace& trace,
    session::RecursiveCallMode scope_mode, std::span<const std::string> handle_ids,
    const std::optional<std::string>& repo_summary, const std::optional<std::string>& memory,
    const std::optional<std::string>& skill_context);

/// The request's metadata: the fixed routing fields, the turn kind and depth
/// read from `trace` (an absent depth counts as 0), the reasoning mode, the
/// parent call id when the trace names one and the handle ids when there
/// are any.
protocol::RequestMetadata request_metadata(config::ReasoningMode reasoning_mode,
                                           const session::ExecutionTrace& trace,
                                           std::span<const std::string> handle_ids);

}  // namespace kelvane::controller
