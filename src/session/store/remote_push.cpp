// Pushing a session's new events and its context handles to the hosted
// copy of the session.
//
// The service's acknowledgement ("remote_sync_seq") counts the events at
// the start of the log that it holds; it is read back from "session.json"
// on every run, so a run that fails midway, or a process that dies, leaves
// the next run to send again exactly what was not acknowledged.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "client/openai_client.hpp"
#include "context/context_store.hpp"
#include "enums/enum_names.hpp"
#include "error/error.hpp"
#include "fs/read_file.hpp"
#include "fs/write_file.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "session/record/session_event.hpp"
#include "session/store/event_log.hpp"
#include "session/store/handle_shared.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/remote_update.hpp"
#include "session/store/session_handle.hpp"
#include "session/store/sync_support.hpp"
#include "text/unicode.hpp"

namespace kelvane::session {

namespace {

constexpr std::string_view kPushLogTarget = "kelvane::session";
constexpr std::size_t kEventsPerPush = 200;
constexpr std::size_t kHandlesPerPush = 64;
constexpr const char* kHandlesSyncedMarker = ".context-handles-synced";
// How many events at the start of the log the service acknowledged, as
// "session.json" on disk says; 0 when it does not read. The copy in memory
// is not trusted: another handle or process may have pushed since.
std::uint64_t acknowledged_on_disk(const std::filesystem::path& metadata_path) {
  try {
    return read_metadata_file(metadata_path).remote_sync_seq;
  } catch (const std::exception&) {
    log::best_effort_failed(kPushLogTarget, "read acknowledged count on disk");
    return 0;
  }
}

// `push` (one request to the service, with its retries) within `limit`: an
// answer that drips in must not hold the end of a command for long.
template <class Push>
auto within_limit(std::chrono::nanoseconds limit, const std::stop_token& stop, Push push) {
  std::optional<decltype(push(std::stop_token()))> answer;
  run_remote_update(limit, stop, [&](std::stop_token token) { answer.emplace(push(std::move(token))); });
  return *std::move(answer);
}

}  // namespace

void SessionHandle::sync_context_handles(const client::OpenAiClient& client, std::string_view remote_id,
                                         const std::filesystem::path& session_dir,
                                         const std::filesystem::path& workspace, std::stop_token stop,
                                         std::chrono::nanoseconds request_limit) {
  const context::ContextStore store = context::ContextStore::for_session(session_dir, workspace);
  std::error_code ec;
  if (std::filesystem::status(store.dir(), ec).type() == std::filesystem::file_type::not_found || ec) return;

  const std::filesystem::path marker = session_dir / kHandlesSyncedMarker;
  const std::uint64_t previous = read_generation_marker(marker);
  const std::vector<context::ContextHandleMetadata> listed = store.list_handles();
  if (listed.empty()) return;
  std::uint64_t generation = 0;  // wraps, as the other writer of the marker does
  for (const auto& metadata : listed) generation += metadata.byte_size;
  // A generation of 0 says nothing about the contents, so it never counts
  // as unchanged.
  if (generation == previous && generation != 0) return;

  // Every handle is loaded before anything is sent, so that a handle that
  // no longer reads sends nothing at all.
  std::vector<protocol::RemoteContextHandlePush> pushes;
  pushes.reserve(listed.size());
  for (const auto& metadata : listed) pushes.push_back(context_handle_push(store.load_handle(metadata.id)));

  for (std::size_t first = 0; first < pushes.size(); first += kHandlesPerPush) {
    const std::size_t last = std::min(pushes.size(), first + kHandlesPerPush);
    protocol::RemoteContextHandlePushRequest request;
    request.handles.assign(std::make_move_iterator(pushes.begin() + static_cast<std::ptrdiff_t>(first)),
                           std::make_move_iterator(pushes.begin() + static_cast<std::ptrdiff_t>(last)));
    within_limit(request_limit, stop, [&](std::stop_token token) {
      return client.push_remote_context_handles(remote_id, request, std::move(token));
    });
  }
  fs::write_file_in_place(marker, std::to_string(generation));
  KLOG_EVENT(log::Level::Debug, kPushLogTarget, "synced context handles", {"session_id", remote_id},
             {"pushed", static_cast<std::uint64_t>(pushes.size())});
}

void SessionHandle::sync_pending_events(std::stop_token stop) const {
  const SyncLock sync_lock = this->sync_lock();
  const std::unique_lock held = lock_session_for_sync(*sync_lock, stop);

  std::shared_ptr<const client::OpenAiClient> client;
  std::string remote_id;
  std::filesystem::path metadata_path;
  std::filesystem::path events_path;
  std::filesystem::path dir;
  std::filesystem::path workspace;
  const std::chrono::nanoseconds request_limit = shared_->tuning.remote_update_limit;
  {
    const HandleLock lock(*shared_);
    const SessionRecord& record = shared_->record;
    if (!record.sync_client || !record.metadata.remote_id) return;
    client = record.sync_client;
    remote_id = *record.metadata.remote_id;
    metadata_path = record.metadata_path;
    events_path = record.events_path;
    dir = record.dir;
    workspace = record.metadata.cwd;
  }

  const std::uint64_t acknowledged = acknowledged_on_disk(metadata_path);
  const std::vector<SessionEvent> events = session::load_events(events_path);
  if (events.size() > acknowledged) {
    const std::span<const SessionEvent> pending =
        std::span(events).subspan(static_cast<std::size_t>(acknowledged));
    for (std::size_t first = 0; first < pending.size(); first += kEventsPerPush) {
      protocol::RemoteSessionPushEventsRequest request;
      const std::size_t count = std::min(kEventsPerPush, pending.size() - first);
      request.events = push_records(pending.subspan(first, count));
      const auto answer = within_limit(request_limit, stop, [&](std::stop_token token) {
        return client->push_remote_session_events(remote_id, request, std::move(token));
      });
      // The service's own count is stored as it is, but never past what this
      // log has sent: a count swollen by another process's push of the same
      // events would otherwise leave local events unsent for good.
      set_remote_sync_seq(std::min<std::uint64_t>(answer.last_seq, acknowledged + first + count));
    }
    KLOG_EVENT(log::Level::Debug, kPushLogTarget, "synced pending events", {"session_id", remote_id},
               {"pushed", static_cast<std::uint64_t>(pending.size())});
  }

  try {
    sync_context_handles(*client, remote_id, dir, workspace, stop, request_limit);
  } catch (const std::exception& e) {
    KLOG_EVENT(log::Level::Debug, kPushLogTarget, "context handle sync flush failed", {"error", e.what()});
  }
}

}  // namespace kelvane::session
