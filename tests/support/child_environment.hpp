#pragma once
// The environment of a program a test runs: this process's own, less the
// variables that would change what the program does (kelvane's, the XDG
// directories, HOME, SHELL, NO_COLOR, TMPDIR), plus those the test gives.

#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace kelvane::testing {

/// Names of this process's influential variables that `env` does not set.
std::vector<std::string> influential_variables_not_in(const EnvMap& env);

/// "NAME=value" entries: this process's variables that are not influential
/// and not in `env`, then those of `env`.
std::vector<std::string> child_environment(const EnvMap& env);

}  // namespace kelvane::testing
