#pragma once
// Where the program keeps its files for a user: "config.toml" and
// "daemon-token" in the configuration directory ($XDG_CONFIG_HOME/kelvane,
// else ~/.config/kelvane), sessions, repo profiles, skills and the state
// database in the data directory ($XDG_DATA_HOME/kelvane, else
// ~/.local/share/kelvane). Finding them creates nothing on disk.

#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::config {

struct AppPaths {
  std::filesystem::path config_dir{};
  std::filesystem::path config_file{};
  std::filesystem::path sessions_dir{};
  std::filesystem::path repo_profiles_dir{};
  std::filesystem::path skills_dir{};
  std::filesystem::path state_db_path{};
  std::filesystem::path daemon_token_path{};
  /// Where the program keeps what it may lose (its log, its crash marker,
  /// what it learned of services): `state_base_dir` / "kelvane"; empty when
  /// there is none. Created 0700 by whoever writes there first.
  std::filesystem::path state_dir{};

  // Made once, in app_paths.cpp: the record is copied and dropped in a
  // hundred files, each of which would otherwise compile its eight paths'
  // copies and ends.
  AppPaths();
  AppPaths(const AppPaths& other);
  AppPaths(AppPaths&& other) noexcept;
  AppPaths& operator=(const AppPaths& other);
  AppPaths& operator=(AppPaths&& other) noexcept;
  ~AppPaths();

  bool operator==(const AppPaths&) const = default;
};

/// The inputs of the layout, as read from the process by `app_paths`.
struct PathSources {
  /// $HOME when set and non-empty, else the password database's entry.
  std::optional<std::string> home{};
  std::optional<std::string> xdg_config_home{};
  std::optional<std::string> xdg_data_home{};
  std::optional<std::string> xdg_state_home{};
};

/// The base of the state directory: `xdg_state_home` when it is set, not
/// empty and valid UTF-8, else `home` / ".local/state" when there is a
/// home; nothing otherwise.
std::optional<std::filesystem::path> state_base_dir(const std::optional<std::string>& xdg_state_home,
                                                    const std::optional<std::string>& home);

/// The per-user paths of this process. Throws "could not determine config
/// directories for kelvane" when the home directory cannot be told.
AppPaths app_paths();

/// The layout for explicit inputs. XDG values count only when absolute.
AppPaths app_paths_from(const PathSources& sources);

}  // namespace kelvane::config
