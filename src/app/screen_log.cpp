#include "app/screen_log.hpp"

#include <exception>

#include "app/fault_handler.hpp"
#include "fs/output_file.hpp"
#include "log/log.hpp"

namespace kelvane::app {

std::optional<std::filesystem::path> screen_log_path(const cli::EnvLookup& env) {
  const std::optional<std::filesystem::path> dir = state_dir_from(env);
  if (!dir) return std::nullopt;
  return *dir / "kelvane" / "kelvane.log";
}

ScreenLog::ScreenLog() {
  const log::Filter filter = log::Filter::parse(log::filter_text_from_env());
  try {
    const std::optional<std::filesystem::path> path = screen_log_path(cli::process_environment());
    if (path) {
      fs::create_private_directories(path->parent_path());
      log::init_file(*path, filter);
      return;
    }
  } catch (const std::exception&) {
    // The log is what could not be set up, so there is nowhere to say why;
    // the screen is not written over by log lines all the same.
  }
  log::init_stdout(log::Filter::parse("off"), log::Color::Never);
}

ScreenLog::~ScreenLog() {
  log::init_stdout(log::Filter::parse(log::filter_text_from_env()), log::stdout_color());
}

}  // namespace kelvane::app
