#include <malloc.h>

#include "account/run.hpp"
#include "app/app.hpp"
#include "daemon/daemon_command.hpp"
#include "tui/run.hpp"

int main(int argc, char** argv) {
  // Large buffers (a long reply, its log line, its index row) are given back
  // to the system when freed. Left to itself the allocator raises this
  // threshold to the size of every such buffer freed, and a reply of some
  // megabytes then leaves the process holding several times its size.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return kelvane::app::main_entry(argc, argv,
                                  {.run_interface = kelvane::tui::run,
                                   .run_account_screen = kelvane::account::run_for_driver,
                                   .daemon_command = kelvane::daemon::daemon_command});
}
