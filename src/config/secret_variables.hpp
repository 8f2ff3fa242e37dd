#pragma once
// The environment variables that hold this program's secrets. Every child
// process we start (verification commands, and later shell tool calls, git)
// runs without them, so the model cannot read them through a command such
// as `env`; callers pass these names to the process runner.

#include <string>
#include <vector>

namespace kelvane::config {

/// The API key (and its older name) and the daemon's token.
inline std::vector<std::string> secret_variable_names() {
  return {"KELVANE_API_KEY", "KELVANET_API_KEY", "KELVANE_DAEMON_TOKEN"};
}

}  // namespace kelvane::config
