#pragma once
// `state::LocalState`: the handle to the per-user state database
// "state.sqlite" (memory, suggestions, the full-text session index, daemon
// runs, jobs and run events, agentic artifacts, export and import).
//
// The handle holds the database path. Every operation works on a
// connection of its own (WAL journal, foreign keys on, busy time-out
// 5000 ms), runs its fixed, parameterised statements and ends every
// transaction before it returns, so each operation sees everything committed
// before it started. Most operations open that connection and close it
// again; the writers of the session index, which run on every append and
// load, take one from a small pool shared by the handle's copies instead,
// with their statements prepared once per connection (a pooled connection
// is never used by two operations at once, and is dropped once the file at
// the path is no longer the one it opened).
// Besides, the handle and its copies share one idle connection that stays
// open while any copy lives: it keeps the closing of an operation's
// connection from being the last close, which would checkpoint the
// write-ahead log into the database and sync it on every single write.
// Copies may be used from any thread at once:
// SQLite serialises writers across threads and processes, and a writer that
// cannot get the write lock within the busy time-out fails with SQLite's
// "database is locked" error (marker `sqlite::SqliteError`, code `kBusy`).
//
// Errors: opening fails with the context "create <dir>" or
// "open sqlite state at <path>" (also for a file that is not a database);
// other SQLite errors come back as SQLite reports them; the operations'
// own refusals carry the fixed texts documented at each operation.
//
// Uses: the SQLite wrapper, JSON, time, ids, logging, text helpers, and
// `skills::sanitize_skill_id`.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "sqlite/sqlite.hpp"
#include "state/records.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {
struct SessionEvent;
struct SessionMetadata;
}  // namespace kelvane::session

namespace kelvane::state {

class ConnectionLease;
struct ConnectionPool;

/// The character budgets of the two memory targets. They are settings
/// (`memory_user_char_limit`, `memory_agent_char_limit`), so callers take
/// them from the resolved settings.
struct MemoryBudgets {
  std::uint64_t user = 0;
  std::uint64_t memory = 0;

  /// The budget of a target as `normalize_target` gives it.
  std::uint64_t of(std::string_view normalized_target) const {
    return normalized_target == "user" ? user : memory;
  }
};

/// Reads a stored timestamp: RFC 3339 with any offset, converted to UTC.
/// Throws `Error` "invalid stored time `<text>`" whose cause is the parser's
/// reason.
time::Timestamp parse_datetime(std::string_view text);

/// The stored text of `t`: RFC 3339 in UTC with "+00:00", fraction digits
/// 0, 3, 6 or 9, so that stored texts sort in time order.
std::string format_datetime(time::Timestamp t);

/// "user" stays "user"; "memory" and "agent" become "memory" (after
/// trimming). Throws "unsupported memory target '<t>', expected 'user' or
/// 'memory'".
std::string normalize_target(std::string_view target);

/// One memory block for the system prompt: "<label> [<total>/<limit>
/// chars]\n" and the entries joined by "\n---\n", stopping at the first entry
/// that would go past `limit` characters. Empty when no entry fits.
std::string render_memory_target(std::string_view label, const std::vector<MemoryEntry>& entries,
                                 std::uint64_t limit);

/// The full-text match expression of a search `query`: each word quoted
/// (inner quotes doubled) with the prefix mark, words joined by a blank.
std::string fts_match_expression(std::string_view query);

/// What a session index entry needs to know of its session (the fields of
/// the session metadata the index reads).
struct SessionIndexInfo {
  std::string id;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};
  std::filesystem::path cwd;
  std::string model;
  std::optional<std::string> title;
  std::uint64_t event_count = 0;
};

/// One session event as the index stores it.
struct IndexedEvent {
  time::Timestamp at{};
  /// The index kind label ("user", "assistant", "tool_result", ...).
  std::string kind;
  /// The searched text; an event whose text is blank is not stored.
  std::string content;
  /// The event's compact JSON line.
  std::string raw_json;
};

/// The index kind label and searched text of `event`, or nothing for the
/// kinds that are not indexed. The text may be blank (then nothing is
/// stored).
std::optional<std::pair<std::string, std::string>> indexed_event_text(const session::SessionEvent& event);

/// The fields of `metadata` the index reads.
SessionIndexInfo session_index_info(const session::SessionMetadata& metadata);

/// Marks the refusals of `suggest_memory` and `suggest_skill` that lie in
/// the suggested values themselves (an unknown target, a blank title or
/// content, a skill id that cleans to nothing), as opposed to failures of
/// the database.
struct RefusedSuggestion : ErrorMarker {};

/// Whether resolving a suggestion applies it or rejects it.
enum class Resolution { Apply, Reject };

class LocalState {
 public:
  /// The handle for `path`, after `migrate` succeeded on it.
  static LocalState open(std::filesystem::path path);
  /// A handle without touching the file (for callers that migrate later).
  explicit LocalState(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // --- Database and schema ---

  /// Creates whatever part of the schema is missing, and adds
  /// daemon_runs.session_id to databases made before it existed. Idempotent.
  void migrate() const;
  /// Opens and configures a connection to the database.
  sqlite::Connection connect() const;
  /// Maintenance: incremental vacuum and query-planner statistics.
  void optimize() const;

  // --- Daemon runs, jobs and run events ---

  RunRecord create_run(std::string_view prompt, const std::filesystem::path& cwd) const;
  RunRecord create_run_with_session(std::string_view prompt, const std::filesystem::path& cwd,
                                    const std::optional<std::string>& session_id) const;
  /// Moves the oldest queued run to "running" and returns it; absent when
  /// there is none or another claimer took it first.
  std::optional<RunRecord> claim_next_run() const;
  /// Sets a final status; output is cut to 32768 bytes and error to 8192
  /// bytes, each then followed by "\n...[truncated]".
  void update_run_terminal(std::string_view run_id, std::string_view status,
                           const std::optional<std::string>& output,
                           const std::optional<std::string>& error) const;
  bool run_is_terminal(std::string_view run_id) const;
  std::optional<RunRecord> get_run(std::string_view run_id) const;
  /// Newest first, at most min(limit, 100).
  std::vector<RunRecord> list_runs(std::uint64_t limit) const;
  JobRecord create_job(std::string_view name, std::string_view prompt,
                       const std::filesystem::path& cwd) const;
  std::optional<JobRecord> get_job(std::string_view job_id) const;
  std::vector<JobRecord> list_jobs() const;
  void link_job_run(std::string_view job_id, std::string_view run_id, std::string_view status) const;
  void update_job_for_run(std::string_view run_id, std::string_view status) const;
  void cancel_job(std::string_view job_id) const;
  /// Sets a "queued" or "running" run to "cancelled" with no output and
  /// `error` (cut as `update_run_terminal` cuts it); true when it did. A run
  /// that has finished keeps its record, so its output is never lost to a
  /// late cancel.
  bool cancel_active_run(std::string_view run_id, std::string_view error) const;
  /// Every "running" run, oldest first.
  std::vector<RunRecord> list_running_runs() const;
  /// Sets a "running" run to "failed" with `error` (cut as
  /// `update_run_terminal` cuts it), its output left as stored; true when
  /// it did. A run that has ended, or has been cancelled, keeps its record.
  bool fail_running_run(std::string_view run_id, std::string_view error) const;
  /// Cancels the job and, when its run is still queued or running, the run
  /// (error "cancel requested") with a lifecycle run event.
  void cancel_job_and_run(std::string_view job_id) const;
  std::optional<std::string> run_id_for_job_or_run(std::string_view id) const;
  std::int64_t latest_run_event_id(std::string_view run_id) const;
  std::vector<RunEventRecord> list_run_event_rows_after(std::string_view run_id, std::int64_t cursor) const;
  /// Stores `event` as compact JSON, cut past 65536 bytes and closed with
  /// "\"...[truncated]\"}".
  void append_run_event(std::string_view run_id, const nlohmann::json& event) const;

  // --- Memory entries ---

  /// Adds a trimmed entry when the target's stored characters plus the new
  /// entry's fit in `char_limit`; an entry the target already holds is
  /// returned as stored. Throws "memory content cannot be empty" and
  /// "memory target '<t>' would exceed its <n> character limit".
  MemoryEntry add_memory(std::string_view target, std::string_view content, std::uint64_t char_limit) const;
  /// All entries ("memory" before "user") or one target's, newest first.
  std::vector<MemoryEntry> list_memory(const std::optional<std::string>& target = std::nullopt) const;
  /// Deletes the target's entries containing `substring` (literal, ASCII
  /// case-insensitive); returns how many. Throws "forget substring cannot
  /// be empty".
  std::uint64_t forget_memory(std::string_view target, std::string_view substring) const;
  /// "USER PROFILE" and "MEMORY" blocks joined by a blank line.
  std::string memory_snapshot(std::uint64_t user_char_limit, std::uint64_t memory_char_limit) const;

  // --- Memory and skill suggestions ---

  /// Stores a pending suggestion, or returns the pending one of the same
  /// target (skill id) and content. The refusals of the values carry
  /// `RefusedSuggestion`: "unsupported memory target ...", "memory
  /// suggestion content cannot be empty"; "skill id cannot be empty...",
  /// "skill suggestion title cannot be empty", "skill suggestion content
  /// cannot be empty".
  MemorySuggestion suggest_memory(std::string_view target, std::string_view content,
                                  const std::optional<std::string>& reason) const;
  SkillSuggestion suggest_skill(std::string_view skill_id, std::string_view title, std::string_view content,
                                const std::optional<std::string>& reason) const;
  /// Pending suggestions, oldest first.
  std::vector<MemorySuggestion> list_memory_suggestions() const;
  std::vector<SkillSuggestion> list_skill_suggestions() const;
  /// Marks the suggestion; on apply adds the memory entry and returns it.
  std::optional<MemoryEntry> resolve_memory_suggestion(std::string_view id, Resolution resolution,
                                                       std::uint64_t user_char_limit,
                                                       std::uint64_t memory_char_limit) const;
  /// Marks the suggestion and returns it as it was read before.
  SkillSuggestion resolve_skill_suggestion(std::string_view id, Resolution resolution) const;
  /// Expires pending suggestions older than `days`; returns how many.
  std::uint64_t expire_stale_suggestions(std::int64_t days) const;

  // --- Agentic artifacts ---

  /// Stores a new artifact under a fresh "ag_" id. `payload` is an nlohmann
  /// value or a JSON record.
  template <class Payload>
  AgenticArtifactRecord record_agentic_artifact(std::string_view kind, std::string_view scope,
                                                std::string_view title, const Payload& payload) const;
  /// Replaces the payload (and the title when given). A JSON record keeps
  /// its declaration order in the stored text.
  template <class Payload>
  void update_agentic_artifact_payload(std::string_view id, const std::optional<std::string>& title,
                                       const Payload& payload) const;
  /// Most recently updated first, at most min(limit, 200).
  std::vector<AgenticArtifactRecord> list_agentic_artifacts(const std::optional<std::string>& kind,
                                                            std::uint64_t limit) const;
  std::optional<AgenticArtifactRecord> latest_agentic_artifact(const std::optional<std::string>& kind) const;
  std::optional<AgenticArtifactRecord> get_agentic_artifact(std::string_view id) const;
  /// Stores a record that keeps its id; an id already stored wins. The times
  /// are read as RFC 3339 with any offset and stored in the canonical form;
  /// a time that does not read becomes the time of import.
  void import_agentic_artifact(std::string_view id, std::string_view kind, std::string_view scope,
                               std::string_view title, const nlohmann::json& payload,
                               std::string_view created_at, std::string_view updated_at) const;

  // --- Session search index ---

  /// Upserts the session's row of the sessions table.
  void index_session_metadata(const session::SessionMetadata& metadata) const;
  /// Upserts the rows of several sessions in one transaction; on an error
  /// none of them is stored.
  void index_sessions_metadata(const std::vector<session::SessionMetadata>& sessions) const;
  /// Stores `event` when its kind is indexed and its text is not blank;
  /// opens nothing otherwise.
  void index_session_event(const session::SessionMetadata& metadata,
                           const session::SessionEvent& event) const;
  /// The metadata, then each event in order, in one transaction: the first
  /// error stops it and nothing of it is stored. `events` is the session's
  /// whole log: the index keeps a digest of the indexed log per session, by
  /// which the events already indexed are recognised without a look-up each.
  void index_session(const session::SessionMetadata& metadata,
                     const std::vector<session::SessionEvent>& events) const;
  /// As `index_session`, for `events` just appended to the end of the
  /// session's log while the caller held the log's write lock (so that no
  /// other event came in between); the digest of the indexed log is carried
  /// on over them.
  void index_appended_events(const session::SessionMetadata& metadata,
                             const std::vector<session::SessionEvent>& events) const;

  void index_session_info(const SessionIndexInfo& session) const;
  /// Stores one event of `session` (and its full-text row, in one
  /// transaction); blank text and repeats store nothing.
  void index_event(const SessionIndexInfo& session, const IndexedEvent& event) const;
  /// Removes the session's event rows and their full-text rows.
  void delete_session_events(std::string_view session_id) const;
  /// Every word of `query` becomes a required prefix term; best sessions
  /// first; at most min(limit, 50) hits. Never fails on the query's text.
  std::vector<SessionSearchResult> search_sessions(std::string_view query, std::uint64_t limit) const;

  // --- Export and import ---

  /// {"artifacts","memories","repo_profiles","skills","version":1}.
  nlohmann::json export_all() const;
  /// Applies an export document, each memory entry within its target's
  /// budget. Items that cannot be applied are passed over; the database part
  /// is one transaction, so a database failure leaves nothing of it applied
  /// and is returned.
  void import_all(const nlohmann::json& document, const MemoryBudgets& budgets) const;
  /// Stores one memory entry with its id and times, within the target's
  /// budget `char_limit` (a skipped entry logs a warning).
  void import_memory(std::string_view id, std::string_view target, std::string_view content,
                     std::string_view created_at, std::string_view updated_at,
                     std::uint64_t char_limit) const;
  /// Applies one section of the hosted service's global state ("memory",
  /// "artifacts", "skills"); memory entries within their target's budget.
  void import_global_state_entry(std::string_view key, const nlohmann::json& payload,
                                 const MemoryBudgets& budgets) const;

 private:
  AgenticArtifactRecord record_artifact_value(std::string_view kind, std::string_view scope,
                                              std::string_view title, nlohmann::json payload) const;
  void update_artifact_text(std::string_view id, const std::optional<std::string>& title,
                            const std::string& payload_text) const;

  /// Opens and configures a connection (the work of `connect`).
  sqlite::Connection open_connection() const;
  /// A connection of the pool for one operation (state_detail.hpp).
  ConnectionLease lease_connection() const;

  std::filesystem::path path_;
  /// The idle connection, opened by the first `connect` and closed with the
  /// last copy of the handle (see `connect`), and the pooled connections.
  std::shared_ptr<ConnectionPool> connections_;
};

// --- Inline implementations ---

namespace detail {

template <class Payload>
nlohmann::json payload_value(const Payload& payload) {
  if constexpr (std::is_convertible_v<const Payload&, const nlohmann::json&>) {
    return payload;
  } else {
    json::ParseOptions options;
    options.max_depth = static_cast<std::size_t>(-1);
    return json::to_nlohmann(json::parse(json::write_record(payload), options));
  }
}

template <class Payload>
std::string payload_text(const Payload& payload) {
  if constexpr (std::is_convertible_v<const Payload&, const nlohmann::json&>) {
    return json::dump_compact(payload);
  } else {
    return json::write_record(payload);
  }
}

}  // namespace detail

template <class Payload>
AgenticArtifactRecord LocalState::record_agentic_artifact(std::string_view kind, std::string_view scope,
                                                          std::string_view title,
                                                          const Payload& payload) const {
  return record_artifact_value(kind, scope, title, detail::payload_value(payload));
}

template <class Payload>
void LocalState::update_agentic_artifact_payload(std::string_view id, const std::optional<std::string>& title,
                                                 const Payload& payload) const {
  update_artifact_text(id, title, detail::payload_text(payload));
}

}  // namespace kelvane::state
