#include "account/run.hpp"
#include "app/app.hpp"
#include "daemon/daemon_command.hpp"
#include "tui/run.hpp"

int main(int argc, char** argv) {
  return kelvane::app::main_entry(argc, argv,
                                  {.run_interface = kelvane::tui::run,
                                   .run_account_screen = kelvane::account::run_for_driver,
                                   .daemon_command = kelvane::daemon::daemon_command});
}
