#pragma once
// Which session the interface shows and where it runs: the session's id,
// its model and the catalogue to pick another from, the working directory,
// and what is known of the repository's learned profile there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/model_catalog.hpp"

namespace kelvane::config {
struct AppPaths;
}
namespace kelvane::repo_profile {
// Declared here alone, so that holding the status does not bring in the
// profile store (repo_profile/profile_store.hpp names the values).
enum class ProfileState;
}  // namespace kelvane::repo_profile

namespace kelvane::tui {

struct SessionInfo {
  std::string id;
  std::string model;
  std::optional<std::string> model_display_name;
  std::string cwd;
  /// The catalogue, as the interface received it.
  std::vector<protocol::ModelSummary> models;
  /// Missing until refreshed (the first value).
  repo_profile::ProfileState profile_state{};
  std::uint64_t profile_workflow_count = 0;

  /// Sets `profile_state` and `profile_workflow_count` from the stored
  /// profile of the repository holding `cwd`; a profile that does not load
  /// counts as missing (workspace_commands.cpp).
  void refresh_profile_status(const config::AppPaths& paths);
};

}  // namespace kelvane::tui
