#pragma once
// Running a helper program (git, tar) in the foreground for a command and
// reporting how it went, the same way for every such program: a child that
// cannot be started carries the caller's context ("run git ls-files in
// /repo"); one that ends with a failure status is reported as its label,
// " failed: ", then its standard output and its standard error.

#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "process/process.hpp"

namespace kelvane::app {

/// Runs `program` with `args` to its end, without a time-out, both outputs
/// captured whole unless `options` say otherwise; this program's secret
/// variables are kept from it. A failure to run it gets `start_context` as
/// its outer message.
process::Result run_captured(std::string program, std::vector<std::string> args,
                             std::string_view start_context, const process::RunOptions& options = {});

/// "<label> failed: <stdout><stderr>", both outputs decoded leniently as
/// UTF-8.
Error captured_failure(std::string_view label, const process::Result& result);

}  // namespace kelvane::app
