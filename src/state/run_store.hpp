#pragma once
// `state::RunStore`: the daemon's runs, jobs and run events in the state
// database (the tables daemon_runs, daemon_jobs and daemon_run_events). A
// light value over a copy of the database handle (`LocalState::runs()`);
// usable from any thread, as the handle is. Errors as the handle's.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::state {

/// Statements of the runs store that must stay cheap however many runs and
/// events are stored; each is answered through an index of the schema.
namespace run_sql {
/// The id of the oldest queued run.
inline constexpr std::string_view kQueueHead =
    "SELECT id FROM daemon_runs WHERE status = 'queued' ORDER BY created_at ASC LIMIT 1";
/// The lowest status stored, and the lowest above ?1 (NULL past the last).
inline constexpr std::string_view kFirstStatus = "SELECT MIN(status) FROM daemon_runs";
inline constexpr std::string_view kNextStatus = "SELECT MIN(status) FROM daemon_runs WHERE status > ?1";
/// The creation times of the ?2 newest runs of status ?1.
inline constexpr std::string_view kNewestOfStatus =
    "SELECT created_at FROM daemon_runs WHERE status = ?1 ORDER BY created_at DESC LIMIT ?2";
inline constexpr std::string_view kLatestRunEvent =
    "SELECT COALESCE(MAX(id), 0) FROM daemon_run_events WHERE run_id = ?1";
inline constexpr std::string_view kRunEventsAfter =
    "SELECT id, run_id, at, event_json FROM daemon_run_events WHERE run_id = ?1 AND id > ?2 ORDER BY id "
    "ASC";
}  // namespace run_sql

class RunStore {
 public:
  explicit RunStore(LocalState state) : state_(std::move(state)) {}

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
  /// The statuses of the runs `list_runs(limit)` gives, newest first, read
  /// from the status index without reading the runs themselves.
  std::vector<std::string> newest_run_statuses(std::uint64_t limit) const;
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

 private:
  /// `append_run_event` for the event's compact text.
  void append_run_event_text(std::string_view run_id, std::string_view compact) const;

  LocalState state_;
};

}  // namespace kelvane::state
