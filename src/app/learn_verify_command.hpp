#pragma once
// `kelvane learn`: learns (or reuses) the profile of the repository holding
// the current directory and prints its summary, and with `--print` the whole
// profile. `kelvane verify`: runs the profile's verification commands, or
// the one given with `--command`, through the user's shell, prints each
// result and records it as a `verification_run` event in a session. A
// failing verification command is a result, not an error: verify still
// succeeds.
//
// Sessions are reached through `SessionAccess`, so the commands do not
// depend on how sessions are stored. `no_session_access()` is the one for a
// program without a session store: nothing is recorded, and naming a
// session with `--session` is an error.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "config/app_paths.hpp"
#include "config/file_config.hpp"
#include "repo_profile/repo_profile.hpp"
#include "repo_profile/verification_run.hpp"
#include "session/session_event.hpp"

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
  /// newest whose directory is the current one, else a new one. Null: runs
  /// are not recorded.
  std::function<std::unique_ptr<SessionEventLog>(const cli::Cli& cli, const config::FileConfig& file)>
      verification_session;
};

/// Access for a program without a session store (see above).
SessionAccess no_session_access();

/// "Repo profile: <root> (<kind>, <n> workflow command[s])\n" and one
/// "- <name> [<category> confidence <c>]: <command>\n" line per command.
std::string format_profile_summary(const repo_profile::RepoProfile& profile);

/// "verify passed|failed> <command> (<ms> ms)\n", then "stdout>\n<text>\n"
/// and "stderr>\n<text>\n" for the streams whose trimmed summary is not
/// empty.
std::string format_verification_run(const repo_profile::VerificationRun& run);

void learn_command(const config::AppPaths& paths, const cli::Cli& cli, const cli::LearnArgs& args,
                   const SessionAccess& sessions);

void verify_command(const config::AppPaths& paths, const cli::Cli& cli, const cli::VerifyArgs& args,
                    const SessionAccess& sessions);

}  // namespace kelvane::app
