// Daemon runs, jobs and run events: the tables daemon_runs, daemon_jobs and
// daemon_run_events.

#include "state/run_store.hpp"

#include <algorithm>

#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "state/state_detail.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::state {

namespace {

// Limits for the texts a run row may hold; `update_run_terminal`, `cancel_active_run` and
// `fail_running_run` all cut through `cut_with_marker` with these, so that a very long output
// cannot bloat the table.
constexpr std::size_t kOutputLimit = 32768;
constexpr std::size_t kErrorLimit = 8192;
constexpr std::string_view kRunCutMarker = "\n...[truncated]";
constexpr std::size_t kRunEventLimit = 65536;
// Closes a string and an object, unlike the plain marker for run texts. The cut can fall anywhere
// in the event, so the result need not parse, and `list_run_event_rows_after` has to cope with
// both cases.
constexpr std::string_view kRunEventCutMarker = "\"...[truncated]\"}";
// Upper bound on what one call of `list_runs` or `newest_run_statuses` returns, whatever the
// caller asks for: 500 becomes 100, and 20 stays 20.
constexpr std::uint64_t kRunListCap = 100;

// The column names and the member pointers stand in the same order. A new column goes at the same
// place in both lists, and in the record itself.
constexpr auto kRunTable = table<RunRecord>(
    "daemon_runs", "id, prompt, cwd, session_id, status, output, error, created_at, updated_at",
    &RunRecord::id, &RunRecord::prompt, &RunRecord::cwd, &RunRecord::session_id, &RunRecord::status,
    &RunRecord::output, &RunRecord::error, &RunRecord::created_at, &RunRecord::updated_at);

// Same pairing of columns and members as for runs; `run_id` is the nullable link to daemon_runs.
constexpr auto kJobTable =
    table<JobRecord>("daemon_jobs", "id, name, prompt, cwd, status, run_id, created_at, updated_at",
                     &JobRecord::id, &JobRecord::name, &JobRecord::prompt, &JobRecord::cwd,
                     &JobRecord::status, &JobRecord::run_id, &JobRecord::created_at, &JobRecord::updated_at);

}  // namespace

RunRecord RunStore::create_run(std::string_view prompt, const std::filesystem::path& cwd) const {
  return create_run_with_session(prompt, cwd, std::nullopt);
}

// Builds the whole record first and leases a connection only for the insert. The record returned
// is the one built here, not one read back from the table.
RunRecord RunStore::create_run_with_session(std::string_view prompt, const std::filesystem::path& cwd,
                                            const std::optional<std::string>& session_id) const {
  // One clock reading serves both times, so a run that was never touched has equal `created_at`
  // and `updated_at`.
  const auto now = time::now_utc();
  const RunRecord run{.id = ids::new_id(ids::prefix::kRun),
                      .prompt = std::string(prompt),
                      .cwd = display_text(cwd),
                      .session_id = session_id,
                      .status = "queued",
                      .output = std::nullopt,
                      .error = std::nullopt,
                      .created_at = now,
                      .updated_at = now};
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  // `Fail` rather than `Ignore`: a dropped row would leave the caller holding a run that no daemon
  // could ever claim.
  insert_row<kRunTable>(conn, run, OnConflict::Fail);
  return run;
}

// Moves the oldest step of the queue forward in stages: look without a lock, look again under the
// write lock, mark the run as running, commit, then read the full row. Returns nothing when the
// queue is empty at either look or when the update matches no row.
std::optional<RunRecord> RunStore::claim_next_run() const {
  // Declared outside the block so that it outlives the lease; the connection is back in the pool
  // before `get_run` leases one of its own.
  std::string id;
  {
    const ConnectionLease lease = state_.lease_connection();
    PooledConnection& conn = *lease;
    // The head of the queue comes from the status index alone, and only its
    // id is read: neither the other runs nor any prompt is read through.
    const auto queue_head = [&]() -> std::optional<std::string> {
      sqlite::Statement& select = conn.statement(run_sql::kQueueHead);
      std::optional<std::string> head;
      if (select.step()) head = select.column_text(0);
      // The id has been copied out by now. A statement left in mid-step would keep its read
      // snapshot open into the transaction that follows.
      select.reset();
      return head;
    };
    // An empty queue is seen without the write lock, so an idle daemon
    // never keeps other processes' writes waiting.
    if (!queue_head()) return std::nullopt;
    // An immediate transaction takes the write lock up front (waiting under
    // the busy time-out), so two claimers queue up instead of one failing
    // when its read snapshot goes stale; the head is read again under it.
    sqlite::Transaction tx(conn.connection(), sqlite::TransactionKind::Immediate);
    std::optional<std::string> head = queue_head();
    if (!head) return std::nullopt;
    id = *std::move(head);
    // The status is tested again in the update itself, so a run that is no longer queued cannot be
    // claimed; the count of changed rows then tells whether the claim took hold.
    sqlite::Statement& update = conn.statement(
        "UPDATE daemon_runs SET status = 'running', updated_at = ?2 WHERE id = ?1 AND status = 'queued'");
    update.bind(1, id);
    update.bind(2, now_text());
    update.run();
    if (conn.connection().changes() == 0) {
      tx.rollback();
      return std::nullopt;
    }
    tx.commit();
  }
  // A separate read after the commit, so it shows the row as it stands at that moment, with status
  // and time as stored.
  return get_run(id);
}

// Matches on the id alone: an unknown id changes no row and raises no error. Output and error are
// both written every time, so passing nothing for one of them replaces the stored text with NULL.
void RunStore::update_run_terminal(std::string_view run_id, std::string_view status,
                                   const std::optional<std::string>& output,
                                   const std::optional<std::string>& error) const {
  // The cutting is done before the lease, which keeps the connection out of the pool only for the
  // update.
  std::optional<std::string> cut_output;
  if (output) cut_output = cut_with_marker(*output, kOutputLimit, kRunCutMarker);
  std::optional<std::string> cut_error;
  if (error) cut_error = cut_with_marker(*error, kErrorLimit, kRunCutMarker);

  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement(
      "UPDATE daemon_runs SET status = ?2, output = ?3, error = ?4, updated_at = ?5 WHERE id = ?1");
  stmt.bind(1, run_id);
  stmt.bind(2, status);
  stmt.bind(3, cut_output);
  stmt.bind(4, cut_error);
  stmt.bind(5, now_text());
  stmt.run();
}

// False for an unknown id as well as for a queued or running run, so false does not prove that the
// run exists. A new final status has to be added to this list.
bool RunStore::run_is_terminal(std::string_view run_id) const {
  const auto run = get_run(run_id);
  if (!run) return false;
  return run->status == "completed" || run->status == "failed" || run->status == "cancelled";
}

std::optional<RunRecord> RunStore::get_run(std::string_view run_id) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  return read_by_id<kRunTable>(conn, run_id);
}

// Sorting by the stored text is sorting by time, because times are stored in one UTC form. A limit
// of 0 gives an empty list.
std::vector<RunRecord> RunStore::list_runs(std::uint64_t limit) const {
  static constexpr auto kNewest = select_text<kRunTable>(" ORDER BY created_at DESC LIMIT ?1");
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement(kNewest);
  stmt.bind(1, static_cast<std::int64_t>(std::min(limit, kRunListCap)));
  return read_all<kRunTable>(stmt);
}

// Steps from one distinct status to the next, takes up to `keep` newest runs of each, then merges
// them. That is enough, since a run among the newest `keep` overall is also among the newest
// `keep` of its own status. With a limit of 2, queued runs at 10:05 and 10:01 and completed runs
// at 10:07 and 10:03 give four candidates, and the result is completed, queued.
std::vector<std::string> RunStore::newest_run_statuses(std::uint64_t limit) const {
  const auto keep = static_cast<std::size_t>(std::min(limit, kRunListCap));
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  // The newest runs of each status come from the status index alone, a
  // few index entries per status however many runs are stored; one read
  // transaction makes every status seen at the same moment.
  sqlite::Transaction snapshot(conn.connection(), sqlite::TransactionKind::Deferred);
  std::vector<std::pair<std::string, std::string>> newest;  // (created_at, status)
  // Empty on the first round, which picks the statement that finds the first status; afterwards it
  // holds the status to step on from.
  std::optional<std::string> status;
  for (;;) {
    sqlite::Statement& next = conn.statement(status ? run_sql::kNextStatus : run_sql::kFirstStatus);
    if (status) next.bind(1, *status);
    // MIN() gives a row whatever it finds: NULL past the last status.
    const bool more = next.step() && next.column_type(0) != sqlite::ColumnType::Null;
    if (more) status = next.column_text(0);
    // The same prepared statement serves the following rounds, and SQLite refuses to bind to one
    // that is still in mid-step.
    next.reset();
    if (!more) break;
    sqlite::Statement& times = conn.statement(run_sql::kNewestOfStatus);
    times.bind(1, *status);
    times.bind(2, static_cast<std::int64_t>(keep));
    while (times.step()) newest.emplace_back(times.column_text(0), *status);
    times.reset();
  }
  // Nothing more is read, so the snapshot ends before the sorting starts.
  snapshot.commit();
  // Newest first, ties in the order read; sorted by position, so that the
  // sort moves numbers rather than texts.
  std::vector<std::size_t> order(newest.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // `std::sort` is not stable; comparing positions on equal times is what keeps ties in the order
  // read.
  std::sort(order.begin(), order.end(), [&newest](std::size_t a, std::size_t b) {
    const int c = newest[a].first.compare(newest[b].first);
    return c != 0 ? c > 0 : a < b;
  });
  if (order.size() > keep) order.resize(keep);
  std::vector<std::string> statuses;
  statuses.reserve(order.size());
  // Each position occurs once in `order`, so no status is moved from twice.
  for (const std::size_t i : order) statuses.push_back(std::move(newest[i].second));
  return statuses;
}

// Only stores the job, with the name trimmed and the prompt kept as given. No run exists for it
// yet: the caller makes one and ties the two with `link_job_run`.
JobRecord RunStore::create_job(std::string_view name, std::string_view prompt,
                               const std::filesystem::path& cwd) const {
  const auto now = time::now_utc();
  const JobRecord job{.id = ids::new_id(ids::prefix::kJob),
                      .name = std::string(text::trim(name)),
                      .prompt = std::string(prompt),
                      .cwd = display_text(cwd),
                      .status = "created",
                      .run_id = std::nullopt,
                      .created_at = now,
                      .updated_at = now};
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  insert_row<kJobTable>(conn, job, OnConflict::Fail);
  return job;
}

std::optional<JobRecord> RunStore::get_job(std::string_view job_id) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  return read_by_id<kJobTable>(conn, job_id);
}

// Unlike `list_runs`, this has no cap and returns every stored job with its full prompt.
std::vector<JobRecord> RunStore::list_jobs() const {
  static constexpr auto kNewest = select_text<kJobTable>(" ORDER BY created_at DESC");
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement(kNewest);
  return read_all<kJobTable>(stmt);
}

// Run id and status change in one statement, so no reader sees the job linked but still with its
// old status.
void RunStore::link_job_run(std::string_view job_id, std::string_view run_id, std::string_view status) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt =
      conn.statement("UPDATE daemon_jobs SET run_id = ?2, status = ?3, updated_at = ?4 WHERE id = ?1");
  stmt.bind(1, job_id);
  stmt.bind(2, run_id);
  stmt.bind(3, status);
  stmt.bind(4, now_text());
  stmt.run();
}

// Finds jobs through their link, for a caller that knows only the run. A run started without a job
// matches nothing, which is not an error.
void RunStore::update_job_for_run(std::string_view run_id, std::string_view status) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt =
      conn.statement("UPDATE daemon_jobs SET status = ?2, updated_at = ?3 WHERE run_id = ?1");
  stmt.bind(1, run_id);
  stmt.bind(2, status);
  stmt.bind(3, now_text());
  stmt.run();
}

// Touches the job row alone; stopping the run behind it is left to `cancel_job_and_run`.
void RunStore::cancel_job(std::string_view job_id) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt =
      conn.statement("UPDATE daemon_jobs SET status = 'cancelled', updated_at = ?2 WHERE id = ?1");
  stmt.bind(1, job_id);
  stmt.bind(2, now_text());
  stmt.run();
}

// The status test sits in the update, so check and change are one step: a run that finished just
// before keeps its result, and the call returns false. On success any output is cleared and
// `error` holds the reason.
bool RunStore::cancel_active_run(std::string_view run_id, std::string_view error) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement(
      "UPDATE daemon_runs SET status = 'cancelled', output = NULL, error = ?2, updated_at = ?3 "
      "WHERE id = ?1 AND status IN ('queued', 'running')");
  stmt.bind(1, run_id);
  stmt.bind(2, cut_with_marker(error, kErrorLimit, kRunCutMarker));
  stmt.bind(3, now_text());
  stmt.run();
  // The count belongs to this connection's last change, so it is read while the lease is still
  // held.
  return conn.connection().changes() > 0;
}

// Oldest first and without a cap, so a caller that walks the list meets every run marked as
// running.
std::vector<RunRecord> RunStore::list_running_runs() const {
  static constexpr auto kRunning =
      select_text<kRunTable>(" WHERE status = 'running' ORDER BY created_at ASC");
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement(kRunning);
  return read_all<kRunTable>(stmt);
}

// Narrower than `cancel_active_run`: a queued run is left alone, and any output already stored
// stays. True only if this call made the change.
bool RunStore::fail_running_run(std::string_view run_id, std::string_view error) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement(
      "UPDATE daemon_runs SET status = 'failed', error = ?2, updated_at = ?3 WHERE id = ?1 AND status = "
      "'running'");
  stmt.bind(1, run_id);
  stmt.bind(2, cut_with_marker(error, kErrorLimit, kRunCutMarker));
  stmt.bind(3, now_text());
  stmt.run();
  return conn.connection().changes() > 0;
}

// The job is marked cancelled in any case, but the run is cancelled and the event logged only if
// the run was still queued or running. For a job whose run has completed, the run row and its
// events stay as they were. Each step is an operation of its own, not part of one transaction.
void RunStore::cancel_job_and_run(std::string_view job_id) const {
  const auto job = get_job(job_id);
  cancel_job(job_id);
  if (!job || !job->run_id) return;
  if (!cancel_active_run(*job->run_id, "cancel requested")) return;
  // Written as a data value is: members in key order.
  std::string event = R"({"at":)";
  // Adds the quotes around the time as well, which is why the literals on either side have none.
  json::append_string(event, time::format_rfc3339(time::now_utc(), time::UtcMark::Z));
  event += R"(,"kind":"lifecycle","note":"cancel requested","status":"cancelled"})";
  append_run_event_text(*job->run_id, event);
}

// Runs are tried first, so a run id comes back unchanged. Nothing comes back both for an unknown
// id and for a job that has no run yet.
std::optional<std::string> RunStore::run_id_for_job_or_run(std::string_view id) const {
  if (get_run(id)) return std::string(id);
  if (auto job = get_job(id)) return job->run_id;
  return std::nullopt;
}

// Gives 0 for a run without events, so a caller always has a number to use as a cursor.
std::int64_t RunStore::latest_run_event_id(std::string_view run_id) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement(run_sql::kLatestRunEvent);
  stmt.bind(1, run_id);
  if (!stmt.step()) return 0;
  return stmt.column_int64(0);
}

std::vector<RunEventRecord> RunStore::list_run_event_rows_after(std::string_view run_id,
                                                                std::int64_t cursor) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement(run_sql::kRunEventsAfter);
  stmt.bind(1, run_id);
  stmt.bind(2, cursor);
  std::vector<RunEventRecord> events;
  while (stmt.step()) {
    RunEventRecord e;
    e.id = stmt.column_int64(0);
    e.run_id = stmt.column_text(1);
    // A stored time that cannot be read throws and ends the whole listing, whereas an event text
    // that cannot be parsed is carried on as a string.
    e.at = parse_datetime(stmt.column_text(2));
    std::string raw = stmt.column_text(3);
    if (std::optional<json::Value> event = json::parse_if_valid(raw)) {
      e.event = json::to_data(*std::move(event));
    } else {
      // An event cut for size is no longer JSON; carry its text instead.
      e.event = json::to_data(json::Value(std::move(raw)));
    }
    events.push_back(std::move(e));
  }
  return events;
}

void RunStore::append_run_event(std::string_view run_id, const nlohmann::json& event) const {
  append_run_event_text(run_id, json::dump_compact(event));
}

// Both ways of adding an event end here, so the size limit holds for each. The row gets its own
// time of storing, apart from any "at" inside the event. No id is given: the database assigns it,
// and `list_run_event_rows_after` hands it out for use as a cursor.
void RunStore::append_run_event_text(std::string_view run_id, std::string_view compact) const {
  const std::string text = cut_with_marker(compact, kRunEventLimit, kRunEventCutMarker);
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt =
      conn.statement("INSERT INTO daemon_run_events (run_id, at, event_json) VALUES (?1, ?2, ?3)");
  stmt.bind(1, run_id);
  stmt.bind(2, now_text());
  stmt.bind(3, text);
  stmt.run();
}

}  // namespace kelvane::state
