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

void LocalState::index_sessions_metadata(const std::vector<session::SessionMetadata>& sessions) const {
  auto conn = connect();
  sqlite::Transaction tx(conn, sqlite::TransactionKind::Immediate);
  for (const auto& metadata : sessions) upsert_session_info_on(conn, session_index_info(metadata));
  tx.commit();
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
  const SessionIndexInfo session = session_index_info(metadata);
  // One connection and one transaction for the whole session: a re-index
  // on load then costs a look-up per event, not a commit per event.
  auto conn = connect();
  sqlite::Transaction tx(conn, sqlite::TransactionKind::Immediate);
  upsert_session_info_on(conn, session);
  auto exists = conn.prepare(
      "SELECT 1 FROM session_events WHERE session_id = ?1 AND at = ?2 AND kind = ?3 AND content = ?4");
  auto insert = conn.prepare(
      "INSERT OR IGNORE INTO session_events (session_id, at, kind, content, raw_json)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  auto fts = conn.prepare(
      "INSERT INTO session_events_fts (rowid, session_id, title, cwd, kind, content)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  const std::string cwd = display_text(session.cwd);
  for (const auto& event : events) {
    auto found = indexed_event_text(event);
    if (!found || text::trim(found->second).empty()) continue;
    const std::string at = format_datetime(event.timestamp());
    // Already indexed events are the rule here: they are recognised without
    // writing their JSON again.
    exists.reset();
    exists.bind(1, session.id);
    exists.bind(2, at);
    exists.bind(3, found->first);
    exists.bind(4, found->second);
    if (exists.step()) continue;
    insert.reset();
    insert.bind(1, session.id);
    insert.bind(2, at);
    insert.bind(3, found->first);
    insert.bind(4, found->second);
    insert.bind(5, event.to_json_text());
    insert.run();
    if (conn.changes() == 0) continue;
    fts.reset();
    fts.bind(1, conn.last_insert_rowid());
    fts.bind(2, session.id);
    fts.bind(3, session.title);
    fts.bind(4, cwd);
    fts.bind(5, found->first);
    fts.bind(6, found->second);
    fts.run();
  }
  tx.commit();
}

}  // namespace kelvane::state
