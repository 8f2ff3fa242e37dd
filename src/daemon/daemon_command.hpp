#pragma once
// `kelvane daemon`: serve the local API, or with `status` probe a daemon
// that serves it.

namespace kelvane::app {
struct CommandContext;
}
namespace kelvane::cli {
struct DaemonArgs;
}
namespace kelvane::daemon {

/// Serves until the process ends, or probes and returns. Throws the command's
/// errors ("daemon not running", "daemon health check failed", start-up's).
void daemon_command(const app::CommandContext& ctx, const cli::DaemonArgs& args);

}  // namespace kelvane::daemon
