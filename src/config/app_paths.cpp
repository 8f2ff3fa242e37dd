/*
 * Works out the per-user file layout in two steps: app_paths reads the environment and the
 * password database into a PathSources, and app_paths_from turns that into paths without reading
 * the environment itself. Each base directory comes from its XDG value when that is usable and
 * from the home directory otherwise, with "kelvane" appended. A home is required even when the XDG
 * values are set.
 */
#include "config/app_paths.hpp"

#include <cstdlib>

#include "error/error.hpp"
#include "fs/read_file.hpp"
#include "text/unicode.hpp"

namespace kelvane::config {
namespace {

std::optional<std::string> env_text(const char* name) {
  // Copied at once, because a later change to the environment may invalidate the pointer getenv
  // returns. Unset gives nothing, while set but blank gives an empty string.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An XDG base directory counts only when it is absolute; a relative one is
// ignored as if unset.
std::filesystem::path base_dir(const std::optional<std::string>& xdg, const std::filesystem::path& fallback) {
  // With home /home/u, the value "conf" yields /home/u/.config for the configuration base, while
  // "/conf" is taken as it stands.
  if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  return fallback;
}

}  // namespace

std::optional<std::filesystem::path> state_base_dir(const std::optional<std::string>& xdg_state_home,
                                                    const std::optional<std::string>& home) {
  if (xdg_state_home && !xdg_state_home->empty() && text::is_valid_utf8(*xdg_state_home))
    return std::filesystem::path(*xdg_state_home);
  if (home && !home->empty()) return std::filesystem::path(*home) / ".local" / "state";
  return std::nullopt;
}

AppPaths::AppPaths() = default;
AppPaths::AppPaths(const AppPaths& other) = default;
AppPaths::AppPaths(AppPaths&& other) noexcept = default;
AppPaths& AppPaths::operator=(const AppPaths& other) = default;
AppPaths& AppPaths::operator=(AppPaths&& other) noexcept = default;
AppPaths::~AppPaths() = default;

AppPaths app_paths() {
  PathSources sources;
  sources.home = env_text("HOME");
  // An empty HOME is dropped first, so that the password database is asked in that case too.
  if (sources.home && sources.home->empty()) sources.home.reset();
  if (!sources.home) sources.home = fs::passwd_home_dir();
  sources.xdg_config_home = env_text("XDG_CONFIG_HOME");
  sources.xdg_data_home = env_text("XDG_DATA_HOME");
  sources.xdg_state_home = env_text("XDG_STATE_HOME");
  return app_paths_from(sources);
}

AppPaths app_paths_from(const PathSources& sources) {
  // Checked here as well as in app_paths, since callers may pass their own sources, and an empty
  // home would make the fallback paths relative.
  if (!sources.home || sources.home->empty())
    throw Error("could not determine config directories for kelvane");
  const std::filesystem::path home = *sources.home;
  const auto config_dir = base_dir(sources.xdg_config_home, home / ".config") / "kelvane";
  const auto data_dir = base_dir(sources.xdg_data_home, home / ".local" / "share") / "kelvane";
  const std::optional<std::filesystem::path> state_base =
      state_base_dir(sources.xdg_state_home, sources.home);
  AppPaths paths;
  paths.config_dir = config_dir;
  paths.config_file = config_dir / "config.toml";
  paths.sessions_dir = data_dir / "sessions";
  paths.repo_profiles_dir = data_dir / "repo-profiles";
  paths.skills_dir = data_dir / "skills";
  paths.state_db_path = data_dir / "state.sqlite";
  paths.daemon_token_path = config_dir / "daemon-token";
  // The name is joined only to an existing base, because appending it to an empty path would give
  // the relative path "kelvane", resolved against the working directory.
  paths.state_dir = state_base ? *state_base / "kelvane" : std::filesystem::path();
  return paths;
}

}  // namespace kelvane::config
