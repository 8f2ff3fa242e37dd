#include "session/store/session_store.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "client/openai_client.hpp"
#include "error/error.hpp"
#include "fs/output_file.hpp"
#include "fs/write_file.hpp"
#include "ids/ids.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "session/record/session_event.hpp"
#include "session/store/chat_history.hpp"
#include "session/store/event_log.hpp"
#include "session/store/handle_shared.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/remote_update.hpp"
#include "state/session_index.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {

namespace stdfs = std::filesystem;

LoadedSession::LoadedSession(SessionMetadata metadata, SessionHandle handle, std::vector<SessionEvent> events,
                             std::optional<LogFileStamp> log_stamp, std::optional<LongLog> long_log)
    : metadata(std::move(metadata)),
      handle(std::move(handle)),
      events(std::move(events)),
      log_stamp(log_stamp),
      long_log(std::move(long_log)) {}
LoadedSession::LoadedSession(const LoadedSession&) = default;
LoadedSession::LoadedSession(LoadedSession&&) noexcept = default;
LoadedSession& LoadedSession::operator=(const LoadedSession&) = default;
LoadedSession& LoadedSession::operator=(LoadedSession&&) noexcept = default;
LoadedSession::~LoadedSession() = default;

struct SessionStore::SyncLocks {
  std::mutex mutex;
  std::unordered_map<std::string, SyncLock> locks;  // guarded by `mutex`
};

namespace {

// The listed sessions' index rows, refreshed together; should that fail,
// each on its own, so that one bad row spoils no other. A row that cannot
// be written is only missed by search.
void refresh_index_rows(const state::LocalState& state, const std::vector<SessionMetadata>& sessions) {
  try {
    state.session_index().index_sessions_metadata(sessions);
    return;
  } catch (const std::exception&) {
    log::best_effort_failed(kSessionLogTarget, "refresh session index rows together");
  }
  for (const SessionMetadata& metadata : sessions) {
    try {
      state.session_index().index_session_metadata(metadata);
    } catch (const std::exception&) {
      log::best_effort_failed(kSessionLogTarget, "refresh session index row");
    }
  }
}

constexpr std::uint32_t kMetadataVersion = 1;
constexpr const char* kMetadataFileName = "session.json";
constexpr const char* kEventsFileName = "events.jsonl";
constexpr const char* kContextsDirName = "contexts";
// Marks a session whose registration with the hosted service failed when it
// was created, until a later registration succeeds.
constexpr const char* kRegistrationPendingMarker = ".remote-registration-pending";

void create_dir_or_throw(const stdfs::path& dir) {
  with_context([&] { return "create " + shown_path(dir); }, [&] { fs::create_private_directories(dir); });
}

void mark_registration_pending(const stdfs::path& dir) noexcept {
  try {
    fs::write_file_in_place(dir / kRegistrationPendingMarker, "");
  } catch (const std::exception&) {
    log::best_effort_failed(kSessionLogTarget, "mark remote registration pending");
  }
}

// The id the hosted service gives the session `request` describes, within
// the store's limit for the service.
std::string registered_id(const RegisterRemoteSession& register_remote,
                          const protocol::RemoteSessionCreateRequest& request, const StoreTuning& tuning,
                          std::stop_token stop) {
  std::string remote_id;
  run_remote_update(tuning.remote_update_limit, std::move(stop), [&](std::stop_token token) {
    remote_id = register_remote(request, std::move(token)).id;
  });
  return remote_id;
}

// The remote id of a new session, or nothing when the registration fails
// (the session then stays local).
std::optional<std::string> register_remotely(const NewSession& session, const std::string& id,
                                             const StoreTuning& tuning, std::stop_token stop) {
  protocol::RemoteSessionCreateRequest request;
  request.id = id;
  request.model = session.model;
  request.model_display_name = session.model_display_name;
  request.api_base_url = session.api_base_url;
  request.cwd = shown_path(session.cwd);
  try {
    const std::string remote_id = registered_id(session.register_remote, request, tuning, std::move(stop));
    KLOG_EVENT(log::Level::Debug, kSessionLogTarget, "registered remote session", {"session_id", id},
               {"remote_id", remote_id});
    return remote_id;
  } catch (const std::exception& e) {
    KLOG_EVENT(log::Level::Warn, kSessionLogTarget,
               "failed to register remote session; continuing local-only", {"error", e.what()});
    return std::nullopt;
  }
}

// The metadata of a listed entry, or nothing when it has none readable: a
// directory without it is no session, one whose file does not read is
// passed over too, its cause kept in the log.
std::optional<SessionMetadata> listed_metadata(const stdfs::path& dir) {
  try {
    return read_metadata_file_if_exists(dir / kMetadataFileName);
  } catch (const std::exception&) {
    log::best_effort_failed(kSessionLogTarget, "read metadata of listed session");
    return std::nullopt;
  }
}

}  // namespace

RegisterRemoteSession remote_registration(std::shared_ptr<const client::OpenAiClient> client) {
  return [client = std::move(client)](const protocol::RemoteSessionCreateRequest& request,
                                      std::stop_token stop) {
    return client->create_remote_session(request, std::move(stop));
  };
}

SessionStore::SessionStore(stdfs::path root, std::optional<state::LocalState> state, StoreTuning tuning)
    : root_(std::move(root)),
      state_(std::move(state)),
      tuning_(tuning),
      sync_locks_(std::make_shared<SyncLocks>()) {}

SessionStore::SessionStore(const SessionStore&) = default;
SessionStore::SessionStore(SessionStore&&) noexcept = default;
SessionStore& SessionStore::operator=(const SessionStore&) = default;
SessionStore& SessionStore::operator=(SessionStore&&) noexcept = default;
SessionStore::~SessionStore() = default;

SyncLock SessionStore::sync_lock_for(std::string_view session_id) const {
  std::lock_guard lock(sync_locks_->mutex);
  auto& entry = sync_locks_->locks[std::string(session_id)];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

stdfs::path SessionStore::session_dir(std::string_view id) const {
  ids::validate_session_id(id);
  return root_ / std::string(id);
}

SessionRecord SessionStore::new_record(SessionMetadata metadata, const stdfs::path& dir) const {
  SessionRecord record;
  record.sync_lock = sync_lock_for(metadata.id);
  record.metadata = std::move(metadata);
  record.dir = dir;
  record.metadata_path = dir / kMetadataFileName;
  record.events_path = dir / kEventsFileName;
  record.state = state_;
  return record;
}

SessionHandle SessionStore::create_session(const NewSession& session, std::stop_token stop) const {
  create_dir_or_throw(root_);
  const std::string id = ids::new_session_id();
  const time::Timestamp now = time::now_utc();
  const stdfs::path dir = root_ / id;
  create_dir_or_throw(dir);
  create_dir_or_throw(dir / kContextsDirName);

  try {
    SessionMetadata metadata;
    metadata.version = kMetadataVersion;
    metadata.id = id;
    metadata.created_at = now;
    metadata.updated_at = now;
    metadata.cwd = session.cwd;
    metadata.model = session.model;
    metadata.model_display_name = session.model_display_name;
    metadata.api_base_url = session.api_base_url;
    if (session.register_remote)
      metadata.remote_id = register_remotely(session, id, tuning_, std::move(stop));
    const bool registration_failed = session.register_remote && !metadata.remote_id;

    SessionRecord record = new_record(std::move(metadata), dir);
    write_metadata_file(record.metadata_path, record.metadata);
    // Without the mark, a later sync could not tell this session from one
    // meant to stay local. Should the mark not be written, it stays so.
    if (registration_failed) mark_registration_pending(dir);
    with_context([&] { return "create " + shown_path(record.events_path); },
                 [&] { fs::OutputFile(record.events_path, fs::OutputFile::Mode::Append).close(); });
    SessionHandle handle(std::move(record), tuning_);
    // The session's row, and the start of its indexed log, which its
    // appends then carry on.
    if (state_) state_->session_index().index_session(handle.snapshot(), {});
    return handle;
  } catch (...) {
    std::error_code ignored;
    stdfs::remove_all(dir, ignored);
    throw;
  }
}

std::optional<std::string> SessionStore::register_again(const SessionMetadata& listed,
                                                        const RegisterRemoteSession& register_remote,
                                                        std::stop_token stop) const {
  const stdfs::path dir = session_dir(listed.id);
  std::error_code ec;
  if (listed.remote_id || !stdfs::exists(dir / kRegistrationPendingMarker, ec)) return std::nullopt;

  protocol::RemoteSessionCreateRequest request;
  request.id = listed.id;
  request.title = listed.title;
  request.model = listed.model;
  request.model_display_name = listed.model_display_name;
  request.api_base_url = listed.api_base_url;
  request.cwd = shown_path(listed.cwd);
  std::string remote_id = registered_id(register_remote, request, tuning_, std::move(stop));
  SessionHandle(new_record(listed, dir), tuning_).set_remote_id(remote_id);
  fs::remove_file_quietly(dir / kRegistrationPendingMarker);
  return remote_id;
}

namespace {

/// Calls `visit` with the directory and metadata of every session under
/// `root`, in listing order: entries that are directories themselves (a
/// symbolic link to one is not a session) with a readable "session.json".
/// A missing root lists nothing; a root or entry that cannot be read
/// throws.
void visit_listed_sessions(const stdfs::path& root,
                           const std::function<void(const stdfs::path&, SessionMetadata)>& visit) {
  std::error_code ec;
  if (stdfs::status(root, ec).type() == stdfs::file_type::not_found || ec) return;

  stdfs::directory_iterator it(root, ec);
  if (ec) throw Error(ec.message(), OsErrorMarker(ec.value())).context("read " + shown_path(root));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(ec.message(), OsErrorMarker(ec.value()));
    const stdfs::file_type type = it->symlink_status(ec).type();
    if (ec) throw Error(ec.message(), OsErrorMarker(ec.value()));
    if (type != stdfs::file_type::directory) continue;
    auto metadata = listed_metadata(it->path());
    if (!metadata) continue;
    visit(it->path(), std::move(*metadata));
  }
  if (ec) throw Error(ec.message(), OsErrorMarker(ec.value()));
}

}  // namespace

std::vector<SessionMetadata> SessionStore::list_sessions() const {
  std::vector<SessionMetadata> sessions;
  for (ListedSession& listed : list_session_dirs()) sessions.push_back(std::move(listed.metadata));
  return sessions;
}

std::vector<ListedSession> SessionStore::list_session_dirs() const {
  std::vector<ListedSession> sessions;
  visit_listed_sessions(root_, [&](const stdfs::path& dir, SessionMetadata metadata) {
    sessions.push_back(ListedSession{dir, std::move(metadata)});
  });
  if (state_) {
    std::vector<SessionMetadata> rows;
    rows.reserve(sessions.size());
    for (const ListedSession& listed : sessions) rows.push_back(listed.metadata);
    refresh_index_rows(*state_, rows);
  }
  // Most recently updated first, ties in listing order. The order is found
  // over (time, position) pairs, so that the sort moves numbers and each
  // session moves once.
  std::vector<std::pair<time::Timestamp, std::size_t>> order;
  order.reserve(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) order.emplace_back(sessions[i].metadata.updated_at, i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<ListedSession> sorted;
  sorted.reserve(sessions.size());
  for (const auto& [updated_at, i] : order) sorted.push_back(std::move(sessions[i]));
  return sorted;
}

void SessionStore::reindex_all_sessions() const {
  if (!state_) return;
  const state::SessionIndex index = state_->session_index();
  // A log whose file has the size and modification time recorded with the
  // log the index holds is not read again: only its session's row is
  // refreshed, together with the others'.
  std::unordered_map<std::string, state::IndexedLogStamp> indexed;
  try {
    indexed = index.indexed_log_stamps();
  } catch (const std::exception&) {
    log::best_effort_failed(kSessionLogTarget, "read indexed log stamps");
    // Every log is read.
  }
  std::vector<SessionMetadata> unchanged;
  visit_listed_sessions(root_, [&](const stdfs::path& dir, SessionMetadata metadata) {
    const auto recorded = indexed.find(metadata.id);
    if (recorded != indexed.end() && index_stamp(log_file_stamp(dir / kEventsFileName)) == recorded->second) {
      unchanged.push_back(std::move(metadata));
      return;
    }
    StampedEvents read;
    try {
      read = session::load_stamped_events(dir / kEventsFileName);
    } catch (const std::exception&) {
      log::best_effort_failed(kSessionLogTarget, "read session events to index");
      // The session's row is still refreshed, without its events.
    }
    try {
      index.index_session(metadata, read.events, index_stamp(read.stamp));
    } catch (const std::exception&) {
      log::best_effort_failed(kSessionLogTarget, "index session");
      // One session the index cannot take does not keep the others out.
    }
  });
  refresh_index_rows(*state_, unchanged);
}

namespace {

void warn_of_count_mismatch(const SessionMetadata& metadata, std::size_t events) {
  if (events != metadata.event_count) {
    KLOG_EVENT(log::Level::Warn, kSessionLogTarget,
               "session event count mismatch; events may have been lost or corrupted",
               {"expected", metadata.event_count}, {"actual", events});
  }
}

const std::string* user_message_text(const SessionEvent& event) {
  const auto* message = std::get_if<SessionEvent::UserMessage>(&event.value);
  return message != nullptr ? &message->content : nullptr;
}

// A missing title, from the first user message (in memory only).
void fill_title(SessionMetadata& metadata, const std::string* first_user_message) {
  if (!metadata.title && first_user_message != nullptr) {
    metadata.title = format_auto_title(metadata.cwd, *first_user_message);
  }
}

const std::string* first_user_message(const std::vector<SessionEvent>& events) {
  for (const SessionEvent& event : events) {
    if (const std::string* text = user_message_text(event)) return text;
  }
  return nullptr;
}

// A long log read one event at a time, holding only what compaction may
// still keep: the pinned events, and the others from the selection's bound
// on.
class LongLogReader {
 public:
  explicit LongLogReader(std::size_t keep_limit) : selection_(keep_limit) {}

  void add(SessionEvent event) {
    const std::size_t position = selection_.count();
    selection_.add(event);
    gaps_.add(event);
    if (std::holds_alternative<SessionEvent::SessionClosed>(event.value)) closed_ = true;
    if (!first_user_ && user_message_text(event) != nullptr) first_user_ = *user_message_text(event);
    if (std::holds_alternative<SessionEvent::ToolOutputChunk>(event.value)) return;
    if (is_pinned_event(event)) {
      pinned_.emplace_back(position, std::move(event));
    } else {
      others_.emplace_back(position, std::move(event));
    }
    const std::size_t bound = selection_.dropped_below();
    while (others_front_ < others_.size() && others_[others_front_].first < bound) ++others_front_;
    // The events dropped go in batches, once they are as many as those
    // held: each event then moves once more at most on average.
    if (others_front_ > 0 && others_front_ * 2 >= others_.size()) {
      others_.erase(others_.begin(), others_.begin() + static_cast<std::ptrdiff_t>(others_front_));
      others_front_ = 0;
    }
  }

  std::size_t count() const { return selection_.count(); }
  const std::optional<std::string>& first_user_message() const { return first_user_; }

  // The events kept, in log order, and what is known of the whole log.
  std::pair<std::vector<SessionEvent>, LongLog> finish() {
    LongLog log;
    log.event_count = selection_.count();
    log.kept = selection_.positions();
    log.closed = closed_;
    log.gaps = gaps_.report();
    std::vector<SessionEvent> events;
    events.reserve(log.kept.size());
    auto pinned = pinned_.begin();
    auto other = others_.begin() + static_cast<std::ptrdiff_t>(others_front_);
    for (const std::size_t position : log.kept) {
      while (pinned != pinned_.end() && pinned->first < position) ++pinned;
      while (other != others_.end() && other->first < position) ++other;
      if (pinned != pinned_.end() && pinned->first == position) {
        events.push_back(std::move(pinned->second));
      } else if (other != others_.end() && other->first == position) {
        events.push_back(std::move(other->second));
      }
    }
    return {std::move(events), std::move(log)};
  }

 private:
  CompactionSelection selection_;
  ConsistencyCheck gaps_;
  bool closed_ = false;
  std::optional<std::string> first_user_;
  std::vector<std::pair<std::size_t, SessionEvent>> pinned_;
  // The others from `others_front_` on; those before it are dropped.
  std::vector<std::pair<std::size_t, SessionEvent>> others_;
  std::size_t others_front_ = 0;
};

}  // namespace

LoadedSession SessionStore::load(std::string_view id) const {
  const stdfs::path dir = session_dir(id);
  SessionMetadata metadata = read_metadata_file(dir / kMetadataFileName);
  StampedEvents read = session::load_stamped_events(dir / kEventsFileName);
  std::vector<SessionEvent> events = std::move(read.events);
  warn_of_count_mismatch(metadata, events.size());
  fill_title(metadata, first_user_message(events));
  SessionHandle handle(new_record(metadata, dir), tuning_);
  if (state_) state_->session_index().index_session(metadata, events, index_stamp(read.stamp));
  return LoadedSession{std::move(metadata), std::move(handle), std::move(events), read.stamp, std::nullopt};
}

LoadedSession SessionStore::load_to_continue(std::string_view id) const {
  const stdfs::path dir = session_dir(id);
  SessionMetadata metadata = [&] {
    try {
      return read_metadata_file(dir / kMetadataFileName);
    } catch (const Error& e) {
      // A mistyped id or a session of another machine: said as such, not
      // as the file that could not be read.
      const auto* os = e.find<OsErrorMarker>();
      if (os == nullptr || (os->errnum != ENOENT && os->errnum != ENOTDIR)) throw;
      throw Error("session '" + std::string(id) + "' not found on this machine", SessionNotFound{});
    }
  }();
  const stdfs::path log = dir / kEventsFileName;
  const std::optional<LogFileStamp> before = log_file_stamp(log);
  // Every event until the log reaches the compaction threshold; from there
  // on only what compaction may keep.
  std::vector<SessionEvent> events;
  std::optional<LongLogReader> long_log;
  for_each_logged_event(log, [&](SessionEvent&& event) {
    if (long_log) {
      long_log->add(std::move(event));
      return;
    }
    events.push_back(std::move(event));
    if (events.size() < tuning_.compaction_threshold) return;
    long_log.emplace(tuning_.compaction_keep_limit);
    for (SessionEvent& held : events) long_log->add(std::move(held));
    events.clear();
    events.shrink_to_fit();
  });
  std::optional<LogFileStamp> stamp;
  if (before && log_file_stamp(log) == before) stamp = before;

  if (!long_log) {
    warn_of_count_mismatch(metadata, events.size());
    fill_title(metadata, first_user_message(events));
    SessionHandle handle(new_record(metadata, dir), tuning_);
    if (state_) state_->session_index().index_session(metadata, events, index_stamp(stamp));
    return LoadedSession{std::move(metadata), std::move(handle), std::move(events), stamp, std::nullopt};
  }
  warn_of_count_mismatch(metadata, long_log->count());
  fill_title(metadata, long_log->first_user_message() ? &*long_log->first_user_message() : nullptr);
  auto [kept, summary] = long_log->finish();
  SessionHandle handle(new_record(metadata, dir), tuning_);
  if (state_) state_->session_index().index_session_metadata(metadata);
  return LoadedSession{std::move(metadata), std::move(handle), std::move(kept), stamp, std::move(summary)};
}

void SessionStore::load_whole(LoadedSession& loaded) const {
  if (!loaded.long_log) return;
  StampedEvents read = session::load_stamped_events(session_dir(loaded.metadata.id) / kEventsFileName);
  loaded.events = std::move(read.events);
  loaded.log_stamp = read.stamp;
  loaded.long_log.reset();
  if (state_) state_->session_index().index_session(loaded.metadata, loaded.events, index_stamp(read.stamp));
}

}  // namespace kelvane::session
