#pragma once
// Which session the interface shows and where it runs: the session's id,
// its model and the catalogue to pick another from, the working directory,
// and what is known of the repository's learned profile there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/app_paths.hpp"
#include "protocol/model_catalog.hpp"
#include "repo_profile/profile_state.hpp"

namespace kelvane::tui {

struct SessionInfo {
  std::string id;
  std::string model;
  std::optional<std::string> model_display_name;
  std::string cwd;
  /// The catalogue, as the interface received it.
  std::vector<protocol::ModelSummary> models;
  repo_profile::ProfileState profile_state = repo_profile::ProfileState::Missing;
  std::uint64_t profile_workflow_count = 0;

  SessionInfo();
  SessionInfo(SessionInfo&&) noexcept;
  SessionInfo& operator=(SessionInfo&&) noexcept;
  ~SessionInfo();

  /// Sets `profile_state` and `profile_workflow_count` from the stored
  /// profile of the repository holding `cwd`; a profile that does not load
  /// counts as missing (workspace_commands.cpp).
  void refresh_profile_status(const config::AppPaths& paths);
};

}  // namespace kelvane::tui
