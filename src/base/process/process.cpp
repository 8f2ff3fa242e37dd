#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fs/unique_fd.hpp"
#include "process/child_group_guard.hpp"
#include "process/spawn_signals.hpp"
#include "task/processor.hpp"
#include "task/wait.hpp"

extern char** environ;

namespace kelvane::process {
namespace {

using Clock = std::chrono::steady_clock;

using fs::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error("create pipe", errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Only our end is non-blocking; the child's end is a plain blocking pipe.
  const int flags = ::fcntl(p.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw os_error("configure pipe", errno);
  }
  return p;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

void check_no_nul(const Command& command) {
  bool bad = has_nul(command.program) || (command.cwd && has_nul(command.cwd->native()));
  for (const auto& a : command.args) bad = bad || has_nul(a);
  for (const auto& [name, value] : command.env_set) bad = bad || has_nul(name) || has_nul(value);
  for (const auto& name : command.env_remove) bad = bad || has_nul(name);
  if (bad) throw Error("nul byte found in provided data");
}

/// This process's environment minus `env_remove`, plus `env_set`, as
/// "NAME=value" entries.
std::vector<std::string> child_environment(const Command& command) {
  for (const auto& [name, value] : command.env_set) {
    if (name.empty() || name.find('=') != std::string::npos) {
      throw Error("invalid environment variable name '" + name + "'");
    }
  }
  auto dropped = [&](std::string_view name) {
    for (const auto& n : command.env_remove) {
      if (name == n) return true;
    }
    for (const auto& [n, value] : command.env_set) {
      if (name == n) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!dropped(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env_set) {
    bool removed = false;
    for (const auto& n : command.env_remove) removed = removed || n == name;
    if (!removed) env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

/// posix_spawn's two setup objects, destroyed on every path.
struct SpawnSetup {
  SpawnSetup() {
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) throw os_error("prepare spawn", rc);
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      throw os_error("prepare spawn", rc);
    }
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void check(int rc) {
    if (rc != 0) throw os_error("prepare spawn", rc);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

/// The error for a failed start: a working directory that cannot be
/// entered is named as such, anything else is the program's failure.
Error spawn_failure(const Command& command, int err) {
  if (command.cwd) {
    const std::string& dir = command.cwd->native();
    struct stat st {};
    int cwd_err = 0;
    if (::stat(dir.c_str(), &st) != 0) {
      cwd_err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      cwd_err = ENOTDIR;
    } else if (::access(dir.c_str(), X_OK) != 0) {
      cwd_err = errno;
    }
    if (cwd_err != 0) {
      return os_error("working directory '" + dir + "'", cwd_err)
          .add_marker(SpawnError(command.program, cwd_err));
    }
  }
  return os_error("spawn '" + command.program + "'", err).add_marker(SpawnError(command.program, err));
}

/// Starts `command` with the file actions already in `s`, in its working
/// directory, with default signal dispositions, an empty mask and `flags`
/// (a group or a session of its own). Throws `spawn_failure`'s error.
pid_t spawn_command(const Command& command, SpawnSetup& s, short flags) {
  if (command.cwd) s.check(::posix_spawn_file_actions_addchdir_np(&s.actions, command.cwd->c_str()));
  s.check(set_default_child_signals(s.attr));
  s.check(::posix_spawnattr_setflags(
      &s.attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)));

  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = child_environment(command);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

  pid_t pid = -1;
  // A child gets the whole machine, not the processor its starter is kept to.
  const task::ProcessorsRestored all_processors;
  const bool search_path = command.program.find('/') == std::string::npos;
  const int rc =
      search_path
          ? ::posix_spawnp(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
          : ::posix_spawn(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) throw spawn_failure(command, rc);
  return pid;
}

/// A started child in its own process group. Until it has been reaped, the
/// destructor kills the whole group and reaps it, so no path out of a run
/// leaves a child behind.
class Child {
 public:
  Child(const Command& command, UniqueFd& stdout_write, UniqueFd& stderr_write) {
    SpawnSetup s;
    s.check(::posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    s.check(::posix_spawn_file_actions_adddup2(&s.actions, stdout_write.get(), STDOUT_FILENO));
    s.check(::posix_spawn_file_actions_adddup2(&s.actions, stderr_write.get(), STDERR_FILENO));
    // Descriptors that some library opened without O_CLOEXEC stay ours.
    s.check(::posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1));
    // Its own group, so that killing the group reaches its background
    // processes and a Ctrl-C at the terminal does not reach it.
    s.check(::posix_spawnattr_setpgroup(&s.attr, 0));
    pid_ = spawn_command(command, s, POSIX_SPAWN_SETPGROUP);
    detail::child_group_started(pid_);
    // The child may already have exited: an unreaped child still has a
    // pidfd, and its unreaped pid keeps the group id from being reused.
    // Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) pidfd_ = UniqueFd(pidfd);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (!reaped_) {
      kill_group();
      reap();
    }
  }

  pid_t pid() const { return pid_; }
  /// Readable once the child has exited; invalid when pidfds are missing.
  const UniqueFd& pidfd() const { return pidfd_; }

  /// True once the child has exited (it is not reaped here).
  bool has_exited() const {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return rc == 0 && info.si_pid == pid_;
  }

  void kill_group() { ::kill(-pid_, SIGKILL); }

  /// Waits for the child to end and returns its wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    detail::child_group_ended(pid_);
    return status;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

/// Reads one output stream and keeps what its limit allows.
struct StreamReader {
  Stream stream;
  UniqueFd fd;
  std::size_t limit;
  Captured captured;

  /// Reads what is available; returns false at end of stream.
  bool read_available(std::array<char, kReadChunkBytes>& buffer, const OutputCallback& on_output) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        captured.total_bytes += piece.size();
        const std::size_t room = limit - std::min(limit, captured.bytes.size());
        if (piece.size() > room) captured.truncated = true;
        captured.bytes.append(piece.substr(0, std::min(room, piece.size())));
        if (on_output) on_output(stream, piece);
        // One piece per wake-up keeps both streams and the clock serviced.
        return true;
      }
      if (n == 0) {
        fd.reset();
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      throw os_error(
          stream == Stream::Stdout ? "read standard output of child" : "read standard error of child", errno);
    }
  }
};

void drain_eventfd(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
}

std::optional<Clock::time_point> deadline_after(Clock::time_point start,
                                                const std::optional<std::chrono::milliseconds>& timeout) {
  if (!timeout) return std::nullopt;
  if (*timeout <= std::chrono::milliseconds::zero()) return start;
  // A limit the clock cannot represent is no limit.
  const auto room = Clock::time_point::max() - start;
  if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= *timeout) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(*timeout);
}

int poll_timeout_ms(const std::optional<Clock::time_point>& deadline, bool exit_needs_polling) {
  // Without a pidfd the child's exit is noticed by checking now and then.
  constexpr int kExitCheckMs = 10;
  int ms = exit_needs_polling ? kExitCheckMs : -1;
  if (deadline) {
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Round up so that the wake-up is never before the deadline.
    const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int capped = left_ms > 60'000 ? 60'000 : static_cast<int>(left_ms);
    ms = ms < 0 ? capped : std::min(ms, capped);
  }
  return ms;
}

}  // namespace

Result run(const Command& command, const RunOptions& options, std::stop_token stop) {
  Result result;
  if (stop.stop_requested()) {
    result.cancelled = true;
    return result;
  }
  check_no_nul(command);

  // Cancellation wakes the poll below through this counter.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw os_error("create eventfd", errno);

  Pipe out_pipe = make_pipe();
  Pipe err_pipe = make_pipe();
  StreamReader readers[2] = {{Stream::Stdout, std::move(out_pipe.read), options.max_stdout_bytes, {}},
                             {Stream::Stderr, std::move(err_pipe.read), options.max_stderr_bytes, {}}};

  const Clock::time_point start = Clock::now();
  Child child(command, out_pipe.write, err_pipe.write);
  // Only the child may hold the write ends, or the pipes never reach EOF.
  out_pipe.write.reset();
  err_pipe.write.reset();
  const std::optional<Clock::time_point> deadline = deadline_after(Clock::now(), options.timeout);

  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible()) {
    on_stop.emplace(stop, std::function<void()>([fd = wake.get()] {
                      const std::uint64_t one = 1;
                      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
                    }));
  }

  std::array<char, kReadChunkBytes> buffer;
  bool exited = false;
  for (;;) {
    if (stop.stop_requested()) {
      result.cancelled = true;
      break;
    }
    if (exited && !readers[0].fd && !readers[1].fd) break;

    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    fds[count++] = {wake.get(), POLLIN, 0};
    const bool watch_pidfd = !exited && child.pidfd();
    if (watch_pidfd) fds[count++] = {child.pidfd().get(), POLLIN, 0};
    int reader_slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (readers[i].fd) {
        reader_slot[i] = static_cast<int>(count);
        fds[count++] = {readers[i].fd.get(), POLLIN, 0};
      }
    }

    const int timeout_ms = poll_timeout_ms(deadline, !exited && !child.pidfd());
    const int ready = ::poll(fds.data(), count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw os_error("wait for child", errno);
    }
    if (fds[0].revents != 0) {
      drain_eventfd(wake.get());
      continue;  // the stop check at the top decides
    }
    for (int i = 0; i < 2; ++i) {
      if (reader_slot[i] >= 0 && fds[reader_slot[i]].revents != 0) {
        readers[i].read_available(buffer, options.on_output);
      }
    }
    if (!exited) {
      exited = watch_pidfd ? fds[1].revents != 0 : child.has_exited();
    }
    if (deadline && Clock::now() >= *deadline && !(exited && !readers[0].fd && !readers[1].fd)) {
      result.timed_out = true;
      break;
    }
  }

  if (result.timed_out || result.cancelled) child.kill_group();
  const int status = child.reap();
  result.duration = Clock::now() - start;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = std::move(readers[0].captured);
  result.err = std::move(readers[1].captured);
  return result;
}

}  // namespace kelvane::process

namespace kelvane::process {

namespace {

// The threads that reap launched programs which outlived their launch. Each
// looks for its program's end now and then; when this process ends they are
// stopped and joined (the programs run on), so that no thread of ours runs
// while the process ends.
class LaunchedReapers {
 public:
  LaunchedReapers() = default;
  LaunchedReapers(const LaunchedReapers&) = delete;
  LaunchedReapers& operator=(const LaunchedReapers&) = delete;
  ~LaunchedReapers() {
    // A forked child holds the handles of threads it does not have: they
    // are kept, never joined.
    if (::getpid() != owner_) inherited_ = new std::vector<Reaper>(std::move(threads_));
  }

  void reap(pid_t pid) {
    const std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](const Reaper& r) { return r.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    const task::ProcessorsRestored all_processors;
    threads_.push_back(Reaper{std::jthread([pid, done](std::stop_token stop) {
                                int status = 0;
                                for (;;) {
                                  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
                                  if (ended == pid || (ended < 0 && errno != EINTR)) break;
                                  if (task::sleep_for(std::chrono::milliseconds(200), stop)) break;
                                }
                                done->store(true);
                              }),
                              done});
  }

 private:
  struct Reaper {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Reachable, so that a leak checker does not count it.
  inline static std::vector<Reaper>* inherited_ = nullptr;
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::vector<Reaper> threads_;
};

LaunchedReapers& launched_reapers() {
  static LaunchedReapers reapers;
  return reapers;
}

}  // namespace

std::optional<Result> launch(const Command& command, std::chrono::milliseconds wait, std::stop_token stop) {
  SpawnSetup s;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    s.check(::posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null",
                                               fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
  }
  s.check(::posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1));
  // A session of its own: the terminal's signals (Ctrl-C, hang-up) are not
  // its, and it may stay when this process ends.
  const pid_t pid = spawn_command(command, s, POSIX_SPAWN_SETSID);

  const auto start = Clock::now();
  const auto until = start + wait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      Result result;
      result.duration = Clock::now() - start;
      if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
      return result;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;  // reaped elsewhere: it started
    if (Clock::now() >= until || task::sleep_for(std::chrono::milliseconds(10), stop)) break;
  }
  // Still running (some openers stay for the life of what they opened): it
  // is reaped whenever it ends, and left to run when this process ends.
  launched_reapers().reap(pid);
  return std::nullopt;
}

}  // namespace kelvane::process
