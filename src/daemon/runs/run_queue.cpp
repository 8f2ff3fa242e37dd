/*
 * Asks for the current directory on each call; the error-code overload turns failure into "."
 * instead of an exception.
 */
#include "daemon/runs/run_queue.hpp"

#include <filesystem>
#include <system_error>

namespace kelvane::daemon {

std::string daemon_working_directory() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return cwd.string();
}

}  // namespace kelvane::daemon
