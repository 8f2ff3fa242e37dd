// What the session index stores of each kind of session event.

#include <type_traits>

#include "json/nlohmann_bridge.hpp"
#include "session/record/session_event.hpp"
#include "session/record/session_metadata.hpp"
#include "state/local_state.hpp"
#include "state/state_detail.hpp"
#include "text/unicode.hpp"

namespace kelvane::state {

namespace {

using Entry = std::optional<std::pair<std::string, std::string>>;

Entry entry(const char* label, std::string text) {
  return std::make_pair(std::string(label), std::move(text));
}

}  // namespace

Entry indexed_event_text(const session::SessionEvent& event) {
  using E = session::SessionEvent;
  return std::visit(
      [](const auto& e) -> Entry {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::UserMessage>) {
          return entry("user", e.content);
        } else if constexpr (std::is_same_v<T, E::AssistantMessage>) {
          return entry("assistant", e.content);
        } else if constexpr (std::is_same_v<T, E::ToolInvocation>) {
          return entry("tool_invocation", e.name + " " + json::dump_compact(e.arguments));
        } else if constexpr (std::is_same_v<T, E::ToolResult>) {
          return entry("tool_result", e.name + " " + (e.success ? "ok" : "failed") + " " + e.content);
        } else if constexpr (std::is_same_v<T, E::ToolOutputChunk>) {
          return entry("tool_output", e.name + " " + e.stream + " " + e.content);
        } else if constexpr (std::is_same_v<T, E::QueuedPrompt>) {
          return entry("queued", e.content);
        } else if constexpr (std::is_same_v<T, E::TurnSummary>) {
          return entry("turn_summary", e.status + "\n" + e.detail);
        } else if constexpr (std::is_same_v<T, E::VerificationRun>) {
          return entry("verification",
                       e.run.command + " " + e.run.stdout_summary + " " + e.run.stderr_summary);
        } else if constexpr (std::is_same_v<T, E::AgenticArtifactCreated>) {
          return entry("agentic_artifact", e.artifact_kind + " " + e.title + "\n" + e.summary);
        } else if constexpr (std::is_same_v<T, E::AgenticWorkstreamUpdated>) {
          return entry("agentic_workstream", e.workstream_id + " " + e.status + "\n" + e.summary);
        } else if constexpr (std::is_same_v<T, E::Error>) {
          return entry("error", e.message);
        } else {
          return std::nullopt;
        }
      },
      event.value);
}

SessionIndexInfo session_index_info(const session::SessionMetadata& metadata) {
  SessionIndexInfo info;
  info.id = metadata.id;
  info.created_at = metadata.created_at;
  info.updated_at = metadata.updated_at;
  info.cwd = metadata.cwd;
  info.model = metadata.model;
  info.title = metadata.title;
  info.event_count = metadata.event_count;
  return info;
}

void LocalState::index_session_metadata(const session::SessionMetadata& metadata) const {
  index_session_info(session_index_info(metadata));
}

void LocalState::index_session_event(const session::SessionMetadata& metadata,
                                     const session::SessionEvent& event) const {
  auto found = indexed_event_text(event);
  if (!found || text::trim(found->second).empty()) return;
  IndexedEvent indexed;
  indexed.at = event.timestamp();
  indexed.kind = std::move(found->first);
  indexed.content = std::move(found->second);
  indexed.raw_json = event.to_json_text();
  index_event(session_index_info(metadata), indexed);
}

void LocalState::index_session(const session::SessionMetadata& metadata,
                               const std::vector<session::SessionEvent>& events) const {
  index_session_metadata(metadata);
  for (const auto& event : events) index_session_event(metadata, event);
}

}  // namespace kelvane::state
