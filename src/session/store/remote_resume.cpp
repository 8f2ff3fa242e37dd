// Opening a session kept by the hosted service as a local session.
//
// The session's record and its events are essential and are pulled whole
// before the first file is written, so a failed pull leaves nothing behind;
// the context handles, artifacts and global state that follow are best
// effort. Paths recorded on the machine where the session was made are moved
// into the local workspace through the caller's path map.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "context/context_handle.hpp"
#include "context/context_store.hpp"
#include "enums/enum_names.hpp"
#include "error/error.hpp"
#include "fs/output_file.hpp"
#include "fs/write_file.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "session/record/session_event.hpp"
#include "session/store/event_log.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/session_store.hpp"
#include "state/artifact_store.hpp"
#include "state/memory_store.hpp"
#include "state/session_index.hpp"
#include "state/state_transfer.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kResumeLogTarget = "kelvane::session";
constexpr std::uint32_t kResumedMetadataVersion = 1;
constexpr std::uint64_t kEventsPerPage = 256;

bool file_status_readable(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::file_status status = stdfs::symlink_status(path, ec);
  return !ec && status.type() != stdfs::file_type::not_found;
}

time::Timestamp time_from_unix(std::uint64_t seconds, time::Timestamp fallback) {
  return time::from_unsigned_unix_seconds(seconds).value_or(fallback);
}

// Every event record of the remote session, page after page. A page must
// move past the last one: a service that keeps answering the same events
// would otherwise never let the pull end.
std::vector<protocol::RemoteSessionEventView> pull_all_events(const client::OpenAiClient& client,
                                                              std::string_view remote_id,
                                                              std::uint64_t event_count,
                                                              const std::stop_token& stop) {
  std::vector<protocol::RemoteSessionEventView> records;
  std::uint64_t after_seq = 0;
  with_context("pull remote session events", [&] {
    while (true) {
      auto page = client.pull_remote_session_events(remote_id, after_seq, kEventsPerPage, stop);
      if (page.empty()) return;
      const std::uint64_t last_seq = page.back().event_seq;
      if (last_seq <= after_seq) {
        throw Error(
            fmt::format("the page after event {} ends at event {}, not past it", after_seq, last_seq));
      }
      after_seq = last_seq;
      records.insert(records.end(), std::make_move_iterator(page.begin()),
                     std::make_move_iterator(page.end()));
      if (records.size() >= event_count) return;
    }
  });
  return records;
}

// The events to write, in the order received: records whose payload is not
// an event are logged and left out, and so is the remote session's close,
// which must not make the resumed session look closed.
std::vector<SessionEvent> events_to_write(const std::vector<protocol::RemoteSessionEventView>& records,
                                          std::span<const PathMapping> path_map) {
  std::vector<SessionEvent> events;
  events.reserve(records.size());
  for (const auto& record : records) {
    EventReadResult read = read_session_event_value(record.payload);
    if (!read) {
      KLOG_EVENT(log::Level::Warn, kResumeLogTarget, "skipping remote event that could not be deserialized",
                 {"kind", record.kind}, {"seq", record.event_seq}, {"error", read.error});
      continue;
    }
    if (std::holds_alternative<SessionEvent::SessionClosed>(read.event->value)) continue;
    events.push_back(path_map.empty() ? std::move(*read.event)
                                      : remap_event_paths(std::move(*read.event), path_map));
  }
  return events;
}

void write_resumed_log(const stdfs::path& path, const std::vector<SessionEvent>& events) {
  auto log = with_context([&] { return "create " + shown_path(path); },
                          [&] { return fs::OutputFile(path, fs::OutputFile::Mode::Append); });
  std::string line;
  for (const auto& event : events) {
    line.clear();
    with_context("serialize session event", [&] {
      event.append_json_text(line);
      log.write_all(line);
    });
    with_context("terminate session event line", [&] { log.write_all("\n"); });
  }
  with_context("terminate session event line", [&] { log.close(); });
}

context::ContextHandle handle_from_remote(const protocol::RemoteContextHandleView& view,
                                          std::span<const PathMapping> path_map) {
  context::ContextHandle handle;
  handle.metadata.id = view.handle_id;
  handle.metadata.kind = enums::from_string<context::ContextHandleKind>(view.handle_kind)
                             .value_or(context::ContextHandleKind::File);
  const time::ParseResult created = time::parse_rfc3339_strict(view.created_at);
  handle.metadata.created_at = created ? created.value->utc : time::now_utc();
  handle.metadata.byte_size = view.byte_size;
  handle.metadata.label = view.label;
  handle.payload = path_map.empty() ? view.payload : remap_value_paths(view.payload, path_map);
  return handle;
}

// Writes the pulled handles into `contexts_dir`. A handle file already there
// is kept; a record whose id cannot name a file there is passed over.
void save_remote_handles(const std::vector<protocol::RemoteContextHandleView>& views,
                         const stdfs::path& contexts_dir, std::span<const PathMapping> path_map) {
  for (const auto& view : views) {
    if (!context::is_valid_handle_id(view.handle_id)) continue;
    const stdfs::path file = contexts_dir / (view.handle_id + ".json");
    if (file_status_readable(file)) continue;
    const std::string text = with_context("serialize context handle",
                                          [&] { return to_pretty_json(handle_from_remote(view, path_map)); });
    with_context([&] { return "write " + shown_path(file); }, [&] { fs::write_file_in_place(file, text); });
  }
}

// The answer of a request the resume can do without, or nothing when it
// failed (logged as `warning`). A stopped resume stops here too.
template <class Pull>
auto best_effort_pull(const std::stop_token& stop, std::string_view warning, Pull pull)
    -> std::optional<decltype(pull())> {
  try {
    return pull();
  } catch (const std::exception& e) {
    if (stop.stop_requested()) throw;
    KLOG_EVENT(log::Level::Warn, kResumeLogTarget, warning, {"error", e.what()});
    return std::nullopt;
  }
}

}  // namespace

LoadedSession SessionStore::resume_remote_session(const client::OpenAiClient& client,
                                                  std::string_view remote_id,
                                                  const std::optional<stdfs::path>& cwd,
                                                  std::span<const PathMapping> path_map,
                                                  std::stop_token stop) const {
  // The id names a directory here and a path segment there: an unsafe one
  // is refused before either is touched.
  const stdfs::path dir = session_dir(remote_id);
  if (file_status_readable(dir / "session.json")) return load(remote_id);

  const protocol::RemoteSessionView view = with_context(
      "fetch remote session metadata", [&] { return client.get_remote_session(remote_id, stop); });
  const std::vector<protocol::RemoteSessionEventView> records =
      pull_all_events(client, remote_id, view.event_count, stop);
  const std::vector<SessionEvent> events = events_to_write(records, path_map);

  const time::Timestamp now = time::now_utc();
  SessionMetadata metadata;
  metadata.version = kResumedMetadataVersion;
  metadata.id = view.id;
  metadata.created_at = time_from_unix(view.created_at_unix, now);
  metadata.updated_at = time_from_unix(view.updated_at_unix, now);
  metadata.cwd = cwd ? *cwd : stdfs::path(view.cwd);
  if (!path_map.empty()) metadata.cwd = remap_path(metadata.cwd, path_map);
  metadata.model = view.model;
  metadata.model_display_name = view.model_display_name;
  metadata.api_base_url = view.api_base_url;
  metadata.title = view.title;
  // What the log holds, so that loading it later finds the count it expects.
  metadata.event_count = events.size();
  metadata.remote_id = view.id;
  metadata.remote_sync_seq = records.empty() ? 0 : records.back().event_seq;

  SessionRecord record = new_record(metadata, dir);
  const context::ContextStore contexts = context::ContextStore::for_session(dir);
  for (const stdfs::path& d : {dir, contexts.dir()}) {
    with_context([&] { return "create " + shown_path(d); }, [&] { fs::create_private_directories(d); });
  }
  write_metadata_file(record.metadata_path, metadata);
  write_resumed_log(record.events_path, events);

  if (const auto handles =
          best_effort_pull(stop, "failed to pull remote context handles; continuing without them",
                           [&] { return client.get_remote_context_handles(remote_id, stop); })) {
    save_remote_handles(*handles, contexts.dir(), path_map);
    KLOG_EVENT(log::Level::Debug, kResumeLogTarget, "pulled remote context handles",
               {"session_id", remote_id}, {"pulled", static_cast<std::uint64_t>(handles->size())});
  }

  const auto artifacts = best_effort_pull(stop, "failed to pull remote artifacts; continuing without them",
                                          [&] { return client.get_remote_artifacts(remote_id, stop); });
  if (artifacts && state_) {
    for (const auto& artifact : *artifacts) {
      try {
        state_->artifacts().record_agentic_artifact(artifact.artifact_kind, artifact.artifact_id,
                                                    artifact.title, artifact.payload);
      } catch (const std::exception& e) {
        KLOG_EVENT(log::Level::Debug, kResumeLogTarget, "failed to record remote artifact",
                   {"error", e.what()}, {"artifact_id", artifact.artifact_id});
      }
    }
    KLOG_EVENT(log::Level::Debug, kResumeLogTarget, "pulled remote artifacts", {"session_id", remote_id},
               {"pulled", static_cast<std::uint64_t>(artifacts->size())});
  }

  const auto entries = best_effort_pull(stop, "failed to pull remote global state; continuing without it",
                                        [&] { return client.get_remote_global_state(stop); });
  if (entries && state_) {
    const state::MemoryBudgets budgets{.user = client.config().memory_user_char_limit,
                                       .memory = client.config().memory_agent_char_limit};
    for (const auto& entry : *entries) {
      try {
        state_->transfer().import_global_state_entry(entry.key, entry.payload, budgets);
      } catch (const std::exception&) {
        log::best_effort_failed(kResumeLogTarget, "import remote global state entry");
        // One section that does not apply leaves the others to apply.
      }
    }
    KLOG_EVENT(log::Level::Debug, kResumeLogTarget, "pulled remote global state",
               {"pulled", static_cast<std::uint64_t>(entries->size())});
  }

  std::vector<SessionEvent> written = session::load_events(record.events_path);
  SessionHandle handle(std::move(record), tuning_);
  if (state_) state_->session_index().index_session(metadata, written);
  return LoadedSession{std::move(metadata), std::move(handle), std::move(written), std::nullopt,
                       std::nullopt};
}

}  // namespace kelvane::session
