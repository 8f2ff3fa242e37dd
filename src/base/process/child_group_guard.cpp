#include "process/child_group_guard.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "process/spawn_signals.hpp"
#include "task/processor.hpp"

extern char** environ;

namespace kelvane::process {
namespace {

// Each line it reads is the whole set of groups to kill, so a line never
// depends on one lost before it; at the end of its input it kills the set
// of the last line. Interrupts and hang-ups of a terminal are not its end.
constexpr const char* kGuardianScript =
    "trap '' INT HUP QUIT\n"
    "groups=''\n"
    "while IFS= read -r line; do groups=$line; done\n"
    "for g in $groups; do kill -s KILL -- -\"$g\" 2>/dev/null; done\n";

struct GuardState {
  std::mutex mu;
  int pipe_fd = -1;  // our end: writing, non-blocking
  pid_t guardian = -1;
  std::vector<int> groups;
};

GuardState& guard_state() {
  static GuardState* state = new GuardState();  // used until the very end
  return *state;
}

std::atomic<bool> g_guarding{false};

/// Tells the guardian the current set; under the lock. A full pipe drops
/// the line (the next one says it all again); a guardian that is gone is
/// reaped and no longer told anything.
void report_groups(GuardState& s) {
  std::string line;
  for (const int g : s.groups) {
    const std::string id = std::to_string(g);
    // Only a write of at most PIPE_BUF bytes reaches the guardian whole or
    // not at all; groups past that (hundreds at once) go unguarded.
    if (line.size() + id.size() + 2 > PIPE_BUF) break;
    if (!line.empty()) line += ' ';
    line += id;
  }
  line += '\n';
  // A guardian that is gone must not end this process with SIGPIPE: the
  // signal is held back for the write and taken back after it.
  sigset_t pipe_signal;
  sigset_t old_mask;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  const ssize_t n = ::write(s.pipe_fd, line.data(), line.size());
  const int err = errno;
  if (n < 0 && err == EPIPE && ::sigismember(&old_mask, SIGPIPE) == 0) {
    const timespec no_wait{};
    ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (n < 0 && err == EPIPE) {
    ::close(s.pipe_fd);
    s.pipe_fd = -1;
    ::waitpid(s.guardian, nullptr, WNOHANG);
    g_guarding = false;
  }
}

void start_guardian(GuardState& s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error("start child process guard", errno);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // It must hold nothing of ours open: not our sockets, and above all not
  // the writing end of its own pipe.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  set_default_child_signals(attr);
  // A group of its own: a signal to ours (a terminal's, say) leaves it be.
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Named for what it is in a process list.
  char name[] = "kelvane-child-guard";
  char dash_c[] = "-c";
  std::string script = kGuardianScript;
  char* argv[] = {name, dash_c, script.data(), name, nullptr};
  pid_t pid = -1;
  const task::ProcessorsRestored all_processors;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    throw os_error("start child process guard", rc);
  }
  // Never stall a run on a guardian that stopped reading.
  const int flags = ::fcntl(fds[1], F_GETFL);
  if (flags >= 0) ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  s.pipe_fd = fds[1];
  s.guardian = pid;
  g_guarding = true;
  report_groups(s);
}

}  // namespace

void guard_child_groups() {
  GuardState& s = guard_state();
  std::lock_guard lock(s.mu);
  if (s.guardian > 0) return;
  start_guardian(s);
}

namespace detail {

void child_group_started(int pgid) {
  if (!g_guarding) return;
  GuardState& s = guard_state();
  std::lock_guard lock(s.mu);
  if (s.pipe_fd < 0) return;
  s.groups.push_back(pgid);
  report_groups(s);
}

void child_group_ended(int pgid) {
  if (!g_guarding) return;
  GuardState& s = guard_state();
  std::lock_guard lock(s.mu);
  if (s.pipe_fd < 0) return;
  const auto it = std::find(s.groups.begin(), s.groups.end(), pgid);
  if (it == s.groups.end()) return;
  s.groups.erase(it);
  report_groups(s);
}

}  // namespace detail

}  // namespace kelvane::process
