#pragma once
// The process's limit on open files. A server that holds one descriptor per
// client raises its soft limit as far as the hard limit allows, so that the
// clients it accepts do not leave its other work without descriptors.

#include <cstdint>

namespace kelvane::process {

struct OpenFileLimit {
  /// The limit in force (the soft limit).
  std::uint64_t soft = 0;
  /// The most the soft limit may be raised to.
  std::uint64_t hard = 0;
};

/// The limit as it stands; an unlimited value reads as UINT64_MAX. Throws
/// the system error when it cannot be read.
OpenFileLimit open_file_limit();

/// Raises the soft limit to the hard one and returns the limit now in
/// force. Throws the system error when the limit cannot be read or set.
OpenFileLimit raise_open_file_limit();

}  // namespace kelvane::process
