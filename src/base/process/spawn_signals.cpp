/*
 * Fills a spawn attribute's two signal sets; both setters return the error number itself, so errno
 * plays no part.
 */
#include "process/spawn_signals.hpp"

#include <signal.h>

namespace kelvane::process {

int set_default_child_signals(posix_spawnattr_t& attr) {
  sigset_t empty;
  // SIGKILL and SIGSTOP come out of the full set because their action cannot be changed.
  sigset_t all;
  ::sigemptyset(&empty);
  ::sigfillset(&all);
  ::sigdelset(&all, SIGKILL);
  ::sigdelset(&all, SIGSTOP);
  if (const int error = ::posix_spawnattr_setsigmask(&attr, &empty); error != 0) return error;
  return ::posix_spawnattr_setsigdefault(&attr, &all);
}

}  // namespace kelvane::process
