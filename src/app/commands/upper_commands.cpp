/*
 * Holds the daemon handler in one atomic pointer, null until provided; the last one stored wins.
 */
#include "app/commands/upper_commands.hpp"

#include <atomic>

namespace kelvane::app {
namespace {

std::atomic<DaemonCommand> provided_daemon{nullptr};

}  // namespace

void provide_daemon_command(DaemonCommand command) { provided_daemon.store(command); }

DaemonCommand provided_daemon_command() { return provided_daemon.load(); }

}  // namespace kelvane::app
