#pragma once
// Looking for processes a test started indirectly (a tool's child, a
// worker's command) by a marker in their command line, to see that none
// outlives what should have stopped it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvane::testing {

/// How many processes have `marker` in their command line (arguments
/// joined by spaces). A process that ends while it is looked at counts as
/// gone; zombies count as gone too (their command line is empty).
inline std::size_t processes_running(std::string_view marker) {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string line;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      line.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(marker) != std::string::npos) ++count;
  }
  return count;
}

/// Seconds for a `sleep` that no other process on the machine runs: `whole`
/// and a fraction made of this process's id, a count of the calls and a
/// random part, so that a marker "sleep <seconds>" counts only what one test
/// started, even while other runs of the same tests go on beside it.
inline std::string unique_sleep_seconds(unsigned whole) {
  static std::atomic<unsigned> calls{0};
  static const unsigned salt = std::random_device{}() % 10000;
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, "%07u%03u%04u", static_cast<unsigned>(::getpid()) % 10000000,
                calls.fetch_add(1) % 1000, salt);
  return std::to_string(whole) + "." + fraction;
}

}  // namespace kelvane::testing
