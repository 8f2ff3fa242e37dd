/*
 * Lists saved sessions, one line each, sorted by the time of their last update. Local sessions
 * come from the store; on request hosted ones are fetched, turned into the same metadata type and
 * added when their id is not already present, so that sorting and formatting treat both alike. A
 * failed hosted request is logged and the local list is still printed, while errors in reading the
 * settings for it end the command.
 */
#include "app/commands/session/sessions_command.hpp"

#include <algorithm>
#include <set>

#include "app/support/local_state.hpp"
#include "client/openai_client.hpp"
#include "config/file_config.hpp"
#include "config/runtime_config.hpp"
#include "log/log.hpp"
#include "session/store/session_store.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

constexpr std::uint32_t kRemoteSessionLimit = 100;

// Seconds that yield no timestamp become the current time, which puts such a session near the top
// of the listing.
time::Timestamp time_from_unix(std::uint64_t seconds) {
  return time::from_unsigned_unix_seconds(seconds).value_or(time::now_utc());
}

// A hosted session as a listing entry.
session::SessionMetadata hosted_entry(const protocol::RemoteSessionView& view) {
  session::SessionMetadata m;
  m.version = 0;
  m.id = view.id;
  // The remote id is what makes format_session_line show the cloud marker.
  m.remote_id = view.id;
  m.title = view.title;
  m.model = view.model;
  m.model_display_name = view.model_display_name;
  m.api_base_url = view.api_base_url;
  m.cwd = view.cwd;
  m.created_at = time_from_unix(view.created_at_unix);
  m.updated_at = time_from_unix(view.updated_at_unix);
  m.event_count = view.event_count;
  m.remote_sync_seq = view.last_event_seq;
  return m;
}

// The hosted sessions, from settings of the configuration file alone; a
// failed request is only a warning.
std::vector<protocol::RemoteSessionView> hosted_sessions(const config::AppPaths& paths) {
  // Outside the try block, so a broken configuration is raised as an error instead of passing for
  // a failed request.
  const config::RuntimeConfig settings = config::resolve_runtime_config(
      paths, config::load_file_config(paths), config::RuntimeOverrides{}, std::nullopt);
  const client::OpenAiClient client(settings);
  try {
    return client.list_remote_sessions(std::nullopt, kRemoteSessionLimit);
  } catch (const std::exception&) {
    const Error error = current_exception_as_error();
    KLOG_EVENT(log::Level::Warn, "kelvane::app", "failed to list remote sessions; showing local only",
               {"error", error.full_text()});
    return {};
  }
}

}  // namespace

std::string format_session_line(const session::SessionMetadata& metadata) {
  std::string line = metadata.remote_id ? "\u2601" : " ";
  // The close reason is tested first: a closed session with 12 events gets the check mark, not the
  // warning sign.
  if (metadata.close_reason) {
    line += "\u2713";
  } else if (metadata.event_count > 0) {
    line += "\u26a0";
  } else {
    line += " ";
  }
  line += ' ';
  line += time::format_utc(metadata.updated_at, "%Y-%m-%d %H:%M:%S");
  line += "  ";
  line += metadata.id;
  line += "  ";
  line += metadata.title.value_or("(untitled)");
  line += "  ";
  line += metadata.cwd.string();
  line += '\n';
  return line;
}

void sessions_command(const CommandContext& ctx, const cli::SessionsArgs& args) {
  const session::SessionStore store = session_store(ctx.paths);
  std::vector<session::SessionMetadata> sessions = store.list_sessions();
  if (args.remote) {
    std::set<std::string> local_ids;
    for (const auto& m : sessions) local_ids.insert(m.id);
    for (const protocol::RemoteSessionView& view : hosted_sessions(ctx.paths)) {
      if (!local_ids.contains(view.id)) sessions.push_back(hosted_entry(view));
    }
  }
  if (sessions.empty()) {
    ctx.out.print("No saved sessions.\n");
    return;
  }
  // Stable, so sessions with equal update times keep their order: local entries stay ahead of
  // hosted ones, which were appended after them.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  std::string out;
  for (const auto& m : sessions) out += format_session_line(m);
  ctx.out.print_outside(out);
}

}  // namespace kelvane::app
