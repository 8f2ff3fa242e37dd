#pragma once
// A temporary home for running the built kelvane binary, with direct access
// to the state database it uses and helpers for the varying parts of the
// output (list times). Its paths come from the program's own layout, so a
// test looks where the binary writes.

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "config/app_paths.hpp"
#include "state/local_state.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::testing {

class KelvaneHome {
 public:
  KelvaneHome() {
    const EnvMap env = home_environment(home_.path());
    paths_ = config::app_paths_from({.home = env.at("HOME"),
                                     .xdg_config_home = env.at("XDG_CONFIG_HOME"),
                                     .xdg_data_home = env.at("XDG_DATA_HOME"),
                                     .xdg_state_home = env.at("XDG_STATE_HOME")});
  }

  BinaryResult kelvane(const std::vector<std::string>& args,
                       const std::optional<std::filesystem::path>& cwd = std::nullopt) const {
    return run_kelvane(args, home_environment(home_.path()), cwd.value_or(home_.path()));
  }
  /// `kelvane` with both outputs on a pseudo-terminal (`run_binary_on_terminal`).
  /// As `kelvane`, with standard output and error on a terminal.
  BinaryResult kelvane_on_terminal(const std::vector<std::string>& args,
                                   const std::optional<std::filesystem::path>& cwd = std::nullopt) const {
    return run_binary_on_terminal(KELVANE_BINARY, args, home_environment(home_.path()),
                                  cwd.value_or(home_.path()));
  }

  const std::filesystem::path& path() const { return home_.path(); }
  /// The binary's per-user paths in this home.
  const config::AppPaths& paths() const { return paths_; }
  std::filesystem::path data_dir() const { return paths_.state_db_path.parent_path(); }
  std::filesystem::path skills_dir() const { return paths_.skills_dir; }
  /// The database the binary opens, migrated.
  state::LocalState state() const { return state::LocalState::open(paths_.state_db_path); }

  void write_config(const std::string& toml) const {
    std::filesystem::create_directories(paths_.config_dir);
    std::ofstream(paths_.config_file) << toml;
  }

 private:
  TempDir home_;
  config::AppPaths paths_;
};

/// `text` with every "YYYY-MM-DD hh:mm:ss" list time replaced by "T".
inline std::string mask_times(const std::string& text) {
  static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  return std::regex_replace(text, time, "T");
}

/// Writes `content` to `dir`/`name`, creating `dir`.
inline void write_file(const std::filesystem::path& dir, const std::string& name,
                       const std::string& content) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name) << content;
}

}  // namespace kelvane::testing
