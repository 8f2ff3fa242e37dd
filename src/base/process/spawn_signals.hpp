#pragma once
// The signal set-up every child this program spawns starts with, shared by
// the process runner and the child-group guardian.

#include <spawn.h>

namespace kelvane::process {

/// Sets `attr` to start a child with an empty signal mask and every signal
/// that can be caught at its default action, so that our mask and what we
/// ignore (SIGPIPE: `yes | head` relies on it ending `yes`) do not leak into
/// it. The caller adds POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF to
/// the attribute's flags. Returns the first error number, or 0.
int set_default_child_signals(posix_spawnattr_t& attr);

}  // namespace kelvane::process
