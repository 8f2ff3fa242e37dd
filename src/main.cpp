#include "app/app.hpp"
#include "app/commands/upper_commands.hpp"
#include "daemon/daemon_command.hpp"

int main(int argc, char** argv) {
  kelvane::app::provide_daemon_command(kelvane::daemon::daemon_command);
  return kelvane::app::main_entry(argc, argv);
}
