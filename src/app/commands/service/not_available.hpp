#pragma once
// The error of a command or feature this build does not have yet.

#include <string>

#include "error/error.hpp"

namespace kelvane::app {

/// "<what> is not available in this build.": its one line is printed alone
/// by the error report.
Error not_available_error(const std::string& what);

}  // namespace kelvane::app
