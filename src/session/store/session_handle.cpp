#include "session/store/session_handle.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "client/openai_client.hpp"
#include "context/context_store.hpp"
#include "error/error.hpp"
#include "fs/output_file.hpp"
#include "fs/read_file.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "session/record/session_event.hpp"
#include "session/store/chat_history.hpp"
#include "session/store/event_log.hpp"
#include "session/store/handle_shared.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/remote_update.hpp"
#include "session/store/write_lock.hpp"
#include "state/session_index.hpp"
#include "state/suggestion_store.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {

namespace {

// Suggestions older than this expire when a session closes.
constexpr std::int64_t kSuggestionMaxAgeDays = 7;
// Compaction writes the new log in pieces of about this size.
constexpr std::size_t kCompactionWriteChunk = 1 << 20;

// Which remote title update an append sends.
enum class TitleUpdate {
  // Every user message sends the title the session then has.
  OnUserMessage,
  // Only a title that this append set is sent.
  OnNewTitle,
};

// "session.json" as another handle or process may have left it, or this
// handle's copy when the file does not read as this session's or is still
// the file this handle wrote.
SessionMetadata metadata_on_disk_or_held(const SessionRecord& record) {
  if (record.metadata_written && fs::regular_file_stamp(record.metadata_path) == record.metadata_written) {
    return record.metadata;
  }
  try {
    SessionMetadata on_disk = read_metadata_file(record.metadata_path);
    if (on_disk.id == record.metadata.id) return on_disk;
  } catch (const std::exception&) {
    log::best_effort_failed(kSessionLogTarget, "read session metadata on disk");
  }
  return record.metadata;
}

// Rewrites "session.json" with `change` applied to the file on disk, so
// that fields this write is not about keep what others wrote there (an
// event count raised by another appender never goes back). The caller
// holds the handle's mutex and ".write.lock". The handle's copy becomes
// the new record, also when the write fails.
template <class Change>
void rewrite_metadata(SessionRecord& record, Change&& change) {
  SessionMetadata metadata = metadata_on_disk_or_held(record);
  // A title this handle knows and the file lacks (one filled in when the
  // session was loaded) goes out with this write.
  if (!metadata.title && record.metadata.title) metadata.title = record.metadata.title;
  std::forward<Change>(change)(metadata);
  record.metadata = std::move(metadata);
  record.metadata_written.reset();
  write_metadata_file(record.metadata_path, record.metadata);
  // Under ".write.lock" nobody else replaces the file in between.
  record.metadata_written = fs::regular_file_stamp(record.metadata_path);
}

// While the handle holds the session's mark, the write lock is that same
// file linked as ".write.lock": it holds our pid and our flock already, and
// no file is made and freed on every append.
AdvisoryLockGuard take_write_lock(const SessionHandle::Shared& shared, std::stop_token stop = {}) {
  const int mark = shared.mark ? shared.mark->file_descriptor() : -1;
  return advisory_lock(shared.record.dir / kWriteLockName, shared.tuning.write_lock, std::move(stop), mark);
}

void index_metadata_if_bound(const SessionRecord& record) {
  if (record.state) record.state->session_index().index_session_metadata(record.metadata);
}

const std::string* user_message_content(const SessionEvent& event) {
  const auto* message = std::get_if<SessionEvent::UserMessage>(&event.value);
  return message != nullptr ? &message->content : nullptr;
}

// What an append holds once its lines are in the log: the write lock, and
// the log's stamp from before them (the index's record of what it held).
struct LinesWritten {
  std::optional<AdvisoryLockGuard> write_lock;
  std::optional<LogFileStamp> before;
};

// Writes the lines of `events` to the log under ".write.lock", which stays
// held. The caller holds the handle's mutex.
LinesWritten write_lines(SessionHandle::Shared& shared, std::span<const SessionEvent> events,
                         std::stop_token stop) {
  SessionRecord& record = shared.record;
  with_context([&] { return "create " + shown_path(record.dir); },
               [&] { fs::create_private_directories(record.dir); });
  LinesWritten written{take_write_lock(shared, std::move(stop)), log_file_stamp(record.events_path)};

  auto log = with_context([&] { return "open " + shown_path(record.events_path); },
                          [&] { return fs::OutputFile(record.events_path, fs::OutputFile::Mode::Append); });
  // All lines go out in one write, so that a failure to serialise any of
  // them writes nothing, and a reader never sees half of a group.
  std::string lines;
  with_context("serialize session event", [&] {
    for (const auto& event : events) {
      event.append_json_text(lines);
      lines += '\n';
    }
  });
  with_context("write session event line", [&] {
    log.end_partial_line();
    log.write_all(lines);
    log.close();
  });
  return written;
}

// The rest of an append once its lines are written: "session.json", the
// index, then the write lock goes and the title patch is queued. The caller
// holds the handle's mutex.
void finish_append(SessionHandle::Shared& shared, std::span<const SessionEvent> events,
                   TitleUpdate title_update, LinesWritten written) {
  SessionRecord& record = shared.record;
  bool title_set = false;
  rewrite_metadata(record, [&](SessionMetadata& metadata) {
    metadata.updated_at = events.back().timestamp();
    metadata.event_count += events.size();
    if (metadata.title) return;
    for (const auto& event : events) {
      if (const auto* content = user_message_content(event)) {
        metadata.title = format_auto_title(metadata.cwd, *content);
        title_set = true;
        break;
      }
    }
  });
  const SessionMetadata& metadata = record.metadata;
  std::optional<std::string> title_to_send;
  if (title_set) title_to_send = metadata.title;
  if (title_update == TitleUpdate::OnUserMessage && metadata.title && user_message_content(events.back())) {
    title_to_send = metadata.title;
  }
  const auto remote_id = metadata.remote_id;
  const auto client = record.sync_client;

  // The metadata row and the new events' rows in one transaction; the
  // write lock is still held, so these events follow the log indexed so far.
  if (record.state) {
    record.state->session_index().index_appended_events(metadata, events, index_stamp(written.before),
                                                        index_stamp(log_file_stamp(record.events_path)));
  }

  written.write_lock.reset();
  // Sent on the queue's own task: the append never waits for the service.
  if (title_to_send && client && remote_id) {
    protocol::RemoteSessionPatchRequest patch;
    patch.title = std::move(*title_to_send);
    shared.remote_updates.send(client, *remote_id, std::move(patch));
  }
}

// Appends `events` to the session. The caller holds nothing.
void append_to_session(SessionHandle::Shared& shared, std::span<const SessionEvent> events,
                       TitleUpdate title_update, std::stop_token stop) {
  if (events.empty()) return;
  const std::lock_guard lock(shared.mutex);
  finish_append(shared, events, title_update, write_lines(shared, events, std::move(stop)));
}

// The acknowledged count that compaction rebases: the smaller of this
// handle's value and the one on disk, which another handle or process may
// have written since. Erring low only sends some events to the service
// again; erring high would never send the events in between.
std::uint64_t acknowledged_before_compaction(const SessionRecord& record) {
  std::uint64_t seq = record.metadata.remote_sync_seq;
  try {
    const SessionMetadata on_disk = read_metadata_file(record.metadata_path);
    if (on_disk.id == record.metadata.id) seq = std::min(seq, on_disk.remote_sync_seq);
  } catch (const std::exception&) {
    log::best_effort_failed(kSessionLogTarget, "read acknowledged count on disk");
  }
  return seq;
}

// Writes `events` to `tmp`, one line each.
void write_compacted_log(const std::filesystem::path& tmp, const std::vector<SessionEvent>& events) {
  auto file = with_context([&] { return "create " + shown_path(tmp); },
                           [&] { return fs::OutputFile(tmp, fs::OutputFile::Mode::Truncate); });
  std::string chunk;
  auto flush = [&] {
    with_context("terminate compacted event line", [&] { file.write_all(chunk); });
    chunk.clear();
  };
  for (const SessionEvent& event : events) {
    with_context("serialize compacted event", [&] { event.append_json_text(chunk); });
    chunk += '\n';
    if (chunk.size() >= kCompactionWriteChunk) flush();
  }
  flush();
  with_context("terminate compacted event line", [&] { file.close(); });
}

// Stale full-text rows are deleted in short slices, each its own
// transaction, with a pause of several times the slice's length after it:
// an append that finds the database busy retries within a few
// milliseconds and finds it free, so a turn running meanwhile is hardly
// slowed. The first slice waits a moment, since a compaction on load is
// followed at once by the turn's first appends.
constexpr std::size_t kIndexPurgeSlice = 16;
constexpr std::chrono::milliseconds kIndexPurgeFirstPause{200};
constexpr std::chrono::milliseconds kIndexPurgeMinPause{10};
constexpr int kIndexPurgePauseFactor = 4;

void purge_stale_index_rows(const state::LocalState& state, const std::stop_token& stop) {
  const state::SessionIndex index = state.session_index();
  std::mutex mutex;
  std::condition_variable_any wake;
  const auto pause = [&](std::chrono::milliseconds length) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, stop, length, [] { return false; }) && !stop.stop_requested();
  };
  try {
    if (!pause(kIndexPurgeFirstPause)) return;
    while (true) {
      const auto start = std::chrono::steady_clock::now();
      if (index.purge_stale_rows(kIndexPurgeSlice) < kIndexPurgeSlice) return;
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (!pause(std::max(kIndexPurgeMinPause, took * kIndexPurgePauseFactor))) return;
    }
  } catch (const std::exception& e) {
    // The rows stay listed; the purge after a later compaction deletes them.
    KLOG_EVENT(log::Level::Debug, kSessionLogTarget, "stale index rows purge failed", {"error", e.what()});
  }
}

// Starts the purge of stale full-text rows on a task of its own, unless
// one runs; it ends when none are left or when the handle goes.
void start_index_purge(SessionHandle::Shared& shared) {
  if (!shared.record.state) return;
  if (shared.index_purge && !shared.index_purge->is_finished()) return;
  shared.index_purge.reset();
  shared.index_purge.emplace(task::spawn(
      [state = *shared.record.state](std::stop_token stop) { purge_stale_index_rows(state, stop); }));
}

// What a compaction works from: the log's events as read from the file of
// stamp `stamp`, either all of them or (with `kept`) only those the
// compaction keeps, at those positions of a log of `log_events` events.
struct LogInHand {
  const std::vector<SessionEvent>& events;
  const LogFileStamp& stamp;
  const std::vector<std::size_t>* kept = nullptr;
  std::size_t log_events = 0;
};

// Compaction with the handle's mutex held, from the log in hand while the
// file is as it was read, else from the file. Whether the log was
// compacted and the session's rows in the index are those of what it kept.
bool compact_locked(SessionHandle::Shared& shared, const LogInHand* in_hand = nullptr) {
  SessionRecord& record = shared.record;
  const StoreTuning& tuning = shared.tuning;
  const AdvisoryLockGuard write_lock = take_write_lock(shared);

  // Under the write lock the file changes only by our hand: the same stamp
  // now means the same content as when it was read.
  const bool unchanged = in_hand != nullptr && log_file_stamp(record.events_path) == in_hand->stamp;
  std::size_t log_events = 0;
  std::vector<std::size_t> kept;
  std::vector<SessionEvent> kept_events;
  if (unchanged && in_hand->kept != nullptr) {
    log_events = in_hand->log_events;
    if (log_events < tuning.compaction_threshold) return false;
    kept = *in_hand->kept;
    kept_events = in_hand->events;
  } else {
    std::vector<SessionEvent> reread;
    if (!unchanged) {
      // Most logs stay far below the threshold, and reading one back would
      // hold all its events (a long reply two or three times over) only to
      // count them.
      if (count_log_lines(record.events_path) < tuning.compaction_threshold) return false;
      reread = load_events(record.events_path);
    }
    const std::vector<SessionEvent>& events = unchanged ? in_hand->events : reread;
    log_events = events.size();
    if (log_events < tuning.compaction_threshold) return false;
    kept = compaction_kept_positions(events, tuning.compaction_keep_limit);
    kept_events.reserve(kept.size());
    for (const std::size_t i : kept) kept_events.push_back(events[i]);
  }

  std::filesystem::path tmp = record.events_path;
  tmp.replace_extension(".jsonl.tmp");
  write_compacted_log(tmp, kept_events);
  with_context([&] { return "rename " + shown_path(tmp) + " -> " + shown_path(record.events_path); },
               [&] { fs::rename_file(tmp, record.events_path); });

  const std::uint64_t acknowledged = acknowledged_before_compaction(record);
  rewrite_metadata(record, [&](SessionMetadata& metadata) {
    metadata.event_count = kept.size();
    metadata.remote_sync_seq =
        static_cast<std::uint64_t>(std::lower_bound(kept.begin(), kept.end(), acknowledged) - kept.begin());
  });

  bool indexed = true;
  if (record.state) {
    // Best effort: when this fails the index keeps the rows it had.
    try {
      record.state->session_index().index_compacted_session(record.metadata, kept_events,
                                                            index_stamp(log_file_stamp(record.events_path)));
    } catch (const std::exception&) {
      log::best_effort_failed(kSessionLogTarget, "index compacted session");
      indexed = false;
    }
    start_index_purge(shared);
  }
  KLOG_EVENT(log::Level::Info, kSessionLogTarget, "compacted session events on disk",
             {"original", log_events}, {"compacted", kept.size()});
  return indexed;
}

}  // namespace

SessionRecord::SessionRecord() = default;
SessionRecord::SessionRecord(SessionRecord&&) noexcept = default;
SessionRecord& SessionRecord::operator=(SessionRecord&&) noexcept = default;
SessionRecord::~SessionRecord() = default;

SessionHandle::SessionHandle(SessionRecord record, StoreTuning tuning)
    : shared_(std::make_shared<Shared>(std::move(record), tuning)) {}

std::filesystem::path SessionHandle::session_dir() const {
  const HandleLock lock(*shared_);
  return shared_->record.dir;
}

SessionMetadata SessionHandle::snapshot() const {
  const HandleLock lock(*shared_);
  return shared_->record.metadata;
}

SyncLock SessionHandle::sync_lock() const {
  const HandleLock lock(*shared_);
  return shared_->record.sync_lock;
}

void SessionHandle::update_api_base_url(std::string api_base_url) const {
  const HandleLock lock(*shared_);
  SessionRecord& record = shared_->record;
  {
    const AdvisoryLockGuard write_lock = take_write_lock(*shared_);
    rewrite_metadata(record, [&](SessionMetadata& metadata) {
      metadata.api_base_url = std::move(api_base_url);
      metadata.updated_at = time::now_utc();
    });
  }
  index_metadata_if_bound(record);
}

void SessionHandle::set_remote_sync_seq(std::uint64_t seq) const {
  const HandleLock lock(*shared_);
  const AdvisoryLockGuard write_lock = take_write_lock(*shared_);
  rewrite_metadata(shared_->record, [&](SessionMetadata& metadata) { metadata.remote_sync_seq = seq; });
}

void SessionHandle::set_remote_id(std::string remote_id) const {
  const HandleLock lock(*shared_);
  const AdvisoryLockGuard write_lock = take_write_lock(*shared_);
  rewrite_metadata(shared_->record,
                   [&](SessionMetadata& metadata) { metadata.remote_id = std::move(remote_id); });
}

void SessionHandle::set_sync_client(std::shared_ptr<const client::OpenAiClient> client) const {
  const HandleLock lock(*shared_);
  shared_->record.sync_client = std::move(client);
}

std::optional<state::LocalState> SessionHandle::state() const {
  const HandleLock lock(*shared_);
  return shared_->record.state;
}

std::vector<SessionEvent> SessionHandle::load_events() const {
  const HandleLock lock(*shared_);
  return session::load_events(shared_->record.events_path);
}

SessionHandle::Shared::~Shared() {
  // The last copy may go with its append's rest still to run: it runs
  // here, and its failure is then no caller's, only the log's.
  settle_background();
  if (!background_failure) return;
  try {
    std::rethrow_exception(background_failure);
  } catch (...) {
    log::best_effort_failed(kSessionLogTarget, "append session events in the background");
  }
}

void SessionHandle::Shared::settle_background() noexcept {
  const std::lock_guard guard(background_mutex);
  if (!background) return;
  const std::function<void()> rest = std::exchange(background, nullptr);
  try {
    rest();
  } catch (...) {
    background_failure = std::current_exception();
  }
}

std::exception_ptr SessionHandle::Shared::take_background_failure() {
  settle_background();
  const std::lock_guard guard(background_mutex);
  return std::exchange(background_failure, nullptr);
}

void SessionHandle::append_event(const SessionEvent& event, std::stop_token stop) const {
  finish_appends();
  append_to_session(*shared_, std::span<const SessionEvent>(&event, 1), TitleUpdate::OnUserMessage,
                    std::move(stop));
}

void SessionHandle::append_events_batch(std::vector<SessionEvent> events, std::stop_token stop) const {
  finish_appends();
  append_to_session(*shared_, events, TitleUpdate::OnNewTitle, std::move(stop));
}

void SessionHandle::start_append_events_batch(std::vector<SessionEvent> events, std::stop_token stop) const {
  finish_appends();
  if (events.empty()) return;
  Shared& shared = *shared_;
  // Held until the task is in place, so that every later operation waits
  // for it.
  const std::lock_guard guard(shared.background_mutex);
  // The lines are written here: a failure to record them is the caller's.
  // What follows from them (session.json, the index) is the task's.
  auto job = std::make_shared<std::vector<SessionEvent>>(std::move(events));
  auto written = std::make_shared<LinesWritten>();
  {
    const std::lock_guard lock(shared.mutex);
    *written = write_lines(shared, *job, std::move(stop));
  }
  // The record lives as long as the handle, which runs this at the latest
  // when it goes.
  shared.background = [&shared, job, written] {
    const std::lock_guard lock(shared.mutex);
    finish_append(shared, *job, TitleUpdate::OnNewTitle, std::move(*written));
  };
}

void SessionHandle::complete_started_append() const noexcept { shared_->settle_background(); }

void SessionHandle::finish_appends() const {
  if (std::exception_ptr failure = shared_->take_background_failure()) std::rethrow_exception(failure);
}

namespace {

/// Changes the metadata with `change` under the handle's mutex (stamping
/// "updated_at"), stores and re-indexes it, then queues `patch` for the
/// remote session when there is one and a client to send it; the remote
/// answer, and its failure, are dropped.
template <class Change>
void update_and_patch(SessionHandle::Shared& shared, Change&& change,
                      protocol::RemoteSessionPatchRequest patch) {
  std::optional<std::string> remote_id;
  std::shared_ptr<const client::OpenAiClient> client;
  {
    const HandleLock lock(shared);
    SessionRecord& record = shared.record;
    {
      const AdvisoryLockGuard write_lock = take_write_lock(shared);
      rewrite_metadata(record, [&](SessionMetadata& metadata) {
        change(metadata);
        metadata.updated_at = time::now_utc();
      });
    }
    index_metadata_if_bound(record);
    remote_id = record.metadata.remote_id;
    client = record.sync_client;
  }
  if (!remote_id || !client) return;
  shared.remote_updates.send(std::move(client), std::move(*remote_id), std::move(patch));
}

}  // namespace

void SessionHandle::update_model(std::string model, std::optional<std::string> display_name) const {
  protocol::RemoteSessionPatchRequest patch;
  patch.model = model;
  patch.model_display_name = display_name;
  update_and_patch(
      *shared_,
      [&](SessionMetadata& metadata) {
        metadata.model = std::move(model);
        metadata.model_display_name = std::move(display_name);
      },
      std::move(patch));
}

void SessionHandle::update_cwd(const std::filesystem::path& cwd) const {
  std::filesystem::path absolute = std::filesystem::absolute(cwd);
  protocol::RemoteSessionPatchRequest patch;
  patch.cwd = text::utf8_lossy(absolute.native());
  update_and_patch(
      *shared_, [&](SessionMetadata& metadata) { metadata.cwd = std::move(absolute); }, std::move(patch));
}

void SessionHandle::hold() const {
  const HandleLock lock(*shared_);
  if (shared_->mark) return;
  shared_->mark.emplace(SessionLock::acquire(shared_->record.dir, shared_->record.metadata.id));
}

void SessionHandle::release() const {
  const HandleLock lock(*shared_);
  shared_->mark.reset();
}

void SessionHandle::compact_events() const {
  const HandleLock lock(*shared_);
  compact_locked(*shared_);
}

void SessionHandle::compact_events(const std::vector<SessionEvent>& as_read,
                                   const LogFileStamp& stamp) const {
  const HandleLock lock(*shared_);
  const LogInHand in_hand{as_read, stamp};
  compact_locked(*shared_, &in_hand);
}

bool SessionHandle::compact_events(const std::vector<SessionEvent>& kept_events,
                                   const std::vector<std::size_t>& kept, std::size_t log_events,
                                   const LogFileStamp& stamp) const {
  const HandleLock lock(*shared_);
  const LogInHand in_hand{kept_events, stamp, &kept, log_events};
  return compact_locked(*shared_, &in_hand);
}

void SessionHandle::close(std::string reason) const {
  {
    const HandleLock lock(*shared_);
    const AdvisoryLockGuard write_lock = take_write_lock(*shared_);
    rewrite_metadata(shared_->record, [&](SessionMetadata& metadata) { metadata.close_reason = reason; });
  }
  append_event(SessionEvent::SessionClosed{time::now_utc(), std::move(reason)});

  try {
    compact_events();
  } catch (const std::exception& e) {
    KLOG_EVENT(log::Level::Debug, kSessionLogTarget, "session event compaction failed", {"error", e.what()});
  }

  const HandleLock lock(*shared_);
  const SessionRecord& record = shared_->record;
  try {
    // Source times of handles were recorded against the session's
    // workspace; they are compared against it too.
    const std::size_t removed =
        context::ContextStore::for_session(record.dir, record.metadata.cwd).gc_stale_handles();
    if (removed > 0) {
      KLOG_EVENT(log::Level::Debug, kSessionLogTarget, "cleaned up stale context handles",
                 {"removed", static_cast<std::uint64_t>(removed)});
    }
  } catch (const std::exception&) {
    log::best_effort_failed(kSessionLogTarget, "clean up stale context handles");
  }
  if (record.state) {
    try {
      const std::uint64_t expired =
          record.state->suggestions().expire_stale_suggestions(kSuggestionMaxAgeDays);
      if (expired > 0) {
        KLOG_EVENT(log::Level::Debug, kSessionLogTarget, "expired stale memory/skill suggestions",
                   {"expired", expired});
      }
    } catch (const std::exception&) {
      log::best_effort_failed(kSessionLogTarget, "expire stale suggestions");
    }
  }
}

}  // namespace kelvane::session
