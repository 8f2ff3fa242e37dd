#pragma once
// Child processes that do not outlive this process, however it ends.
//
// `run` puts every child in a process group of its own and kills that group
// when a run is abandoned; but a process killed with SIGKILL abandons
// nothing, and its children's groups live on. A program that must not leave
// them behind (the daemon, whose tools run for others) starts the guard:
// a small guardian process, /bin/sh in a process group of its own, that
// `run` keeps told of the groups of the children it is running. When this
// process ends by any means its end of the pipe to the guardian closes, and
// the guardian kills the groups it was last told of, then ends too.
//
// What it cannot do: a group started and not yet reported when this process
// is killed (a few instructions after the child's start), a process that
// left its group (setsid, setpgid), and the guardian itself being killed
// first.

namespace kelvane::process {

/// Starts the guardian, once per process (later calls do nothing). Throws
/// "start child process guard" over the system error when it cannot start.
void guard_child_groups();

namespace detail {

/// From `run`: the group of a child it started, and that group once the
/// child is reaped. No-ops while no guardian runs.
void child_group_started(int pgid);
void child_group_ended(int pgid);

}  // namespace detail

}  // namespace kelvane::process
