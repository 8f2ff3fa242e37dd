#pragma once
// How commands reach sessions, so that they can be exercised without the
// files of a session store. `store_session_access` is the real one;
// `no_session_access()` records nothing, and naming a session with
// `--session` is an error.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvane::cli {
struct Cli;
}
namespace kelvane::config {
struct AppPaths;
struct SessionSettings;
}  // namespace kelvane::config
namespace kelvane::session {
struct SessionEvent;
}

namespace kelvane::app {

/// One session's event log, as learn and verify use it.
class SessionEventLog {
 public:
  virtual ~SessionEventLog() = default;
  /// The session's events, oldest first.
  virtual std::vector<session::SessionEvent> load_events() = 0;
  virtual void append_event(const session::SessionEvent& event) = 0;
};

struct SessionAccess {
  /// The saved session `id` (the global `--session`); throws when it cannot
  /// be loaded.
  std::function<std::unique_ptr<SessionEventLog>(std::string_view id)> load;
  /// The session verify records into: the one `--session` names, else the
  /// newest whose directory is the current one, else a new one with the
  /// model and API base URL of `new_session`. Null: runs are not recorded.
  std::function<std::unique_ptr<SessionEventLog>(const cli::Cli& cli,
                                                 const config::SessionSettings& new_session)>
      verification_session;
};

/// Access for a program without a session store (see above).
SessionAccess no_session_access();

/// Access through the session store under `paths.sessions_dir`, without the
/// search index; `cwd` is the directory whose newest session verify records
/// into (absent when it cannot be told).
SessionAccess store_session_access(const config::AppPaths& paths, std::optional<std::filesystem::path> cwd);

}  // namespace kelvane::app
