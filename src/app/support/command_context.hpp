#pragma once
// What every command works from: the user's paths, the parsed command line,
// the environment, the current directory, standard output, and the services
// a command may call (the hosted catalogue, the sessions). The entry builds
// the real one; tests build one with fakes.

#include <exception>
#include <filesystem>
#include <optional>

#include "app/output.hpp"
#include "app/support/fetch_catalog.hpp"
#include "app/support/session_access.hpp"
#include "cli/cli.hpp"
#include "cli/environment.hpp"
#include "config/app_paths.hpp"

namespace kelvane::app {

struct CommandContext {
  config::AppPaths paths{};
  cli::Cli cli{};
  cli::EnvLookup env = cli::environment_from({});
  /// The process's directory; absent when it cannot be told (it was
  /// removed), with the failure in `cwd_failure`.
  std::optional<std::filesystem::path> cwd{};
  std::exception_ptr cwd_failure{};
  Output out{};
  FetchCatalog fetch_catalog{};
  SessionAccess sessions = no_session_access();

  /// `cwd`, or the error "resolve current working directory" with the
  /// reason it cannot be told.
  const std::filesystem::path& current_dir() const;
};

/// The context of this process: its environment and directory, standard
/// output, the hosted catalogue and no session store.
CommandContext process_context(const cli::Cli& cli, const config::AppPaths& paths);

}  // namespace kelvane::app
