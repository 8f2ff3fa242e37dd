/*
 * Reads and raises the limit through getrlimit and setrlimit, turning failures into system errors.
 */
#include "process/open_file_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

#include "error/error.hpp"

namespace kelvane::process {
namespace {

std::uint64_t limit_value(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

rlimit read_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw os_error("read the open-file limit", errno);
  return limit;
}

}  // namespace

OpenFileLimit open_file_limit() {
  const rlimit limit = read_limit();
  return {.soft = limit_value(limit.rlim_cur), .hard = limit_value(limit.rlim_max)};
}

OpenFileLimit raise_open_file_limit() {
  rlimit limit = read_limit();
  // Skips the system call when both are equal; the hard limit is passed back unchanged.
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw os_error("raise the open-file limit", errno);
  }
  // Reads the limit again, so the caller gets what the kernel reports.
  return open_file_limit();
}

}  // namespace kelvane::process
