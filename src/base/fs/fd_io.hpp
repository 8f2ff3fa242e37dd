#pragma once
// Small helpers of the fs pieces that hold raw file descriptors.

#include <string_view>

#include "error/error.hpp"

namespace kelvane::fs {

/// Writes all of `bytes` to `fd`, continuing after short writes and
/// interruptions. Returns 0, or the errno of the write that failed.
int write_all_to_fd(int fd, std::string_view bytes);

/// The error of a failed system call: the system's message, with
/// `OsErrorMarker`. Callers add what was being done.
Error errno_error(int errnum);

}  // namespace kelvane::fs
