#pragma once
// A temporary home for running the built kelvane binary, with direct access
// to the state database it uses and helpers for the varying parts of the
// output (list times).

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "state/local_state.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {

class KelvaneHome {
 public:
  testing::BinaryResult kelvane(const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& cwd = std::nullopt) const {
    return testing::run_kelvane(args, testing::home_environment(home_.path()), cwd.value_or(home_.path()));
  }

  const std::filesystem::path& path() const { return home_.path(); }
  std::filesystem::path data_dir() const { return home_.path() / ".local" / "share" / "kelvane"; }
  std::filesystem::path skills_dir() const { return data_dir() / "skills"; }
  /// The database the binary opens, migrated.
  state::LocalState state() const { return state::LocalState::open(data_dir() / "state.sqlite"); }

  void write_config(const std::string& toml) const {
    std::filesystem::create_directories(home_.path() / ".config" / "kelvane");
    std::ofstream(home_.path() / ".config" / "kelvane" / "config.toml") << toml;
  }

 private:
  testing::TempDir home_;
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

}  // namespace kelvane::app
