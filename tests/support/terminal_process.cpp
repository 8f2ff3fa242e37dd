/*
 * Forks a program onto a raw pseudo-terminal and keeps the parent's end of it in `master_`. Output
 * is collected only while wait_for or finish runs: both loop over read_some, which appends to
 * `out_`, so output() shows what those calls have gathered. `ended_` stays set once the terminal
 * yields no more. finish reaps the child and clears `pid_`, after which signal and the destructor
 * leave the process id alone.
 */
#include "support/terminal_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "support/child_environment.hpp"

namespace kelvane::testing {

TerminalProcess::TerminalProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const EnvMap& env, const std::optional<std::filesystem::path>& cwd,
                                 bool typed_input) {
  // Everything the child needs is built before the fork: after it, the
  // child only calls async-signal-safe functions.
  std::vector<std::string> variables = child_environment(env);
  // The pointers aim into the strings of `variables`, so that vector must not change before
  // execve; the null entry ends the array. `argv` and `words` follow the same rule.
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string dir = cwd ? cwd->string() : std::string();

  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
    // Without a terminal there is no child either: wait_for gives up at once and finish returns an
    // empty output.
    ended_ = true;
    return;
  }
  struct termios raw {};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);

  // The parent closes its copy of `slave` after the fork; if it kept one, reading would never
  // report the end of the terminal.
  pid_ = ::fork();
  if (pid_ == 0) {
    const int in = typed_input ? slave : ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(slave, STDOUT_FILENO) < 0 ||
        ::dup2(slave, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    ::close(master_);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  if (pid_ < 0) ended_ = true;
}

TerminalProcess::~TerminalProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

bool TerminalProcess::read_some(std::chrono::milliseconds wait) {
  if (ended_) return false;
  struct pollfd p {
    master_, POLLIN, 0
  };
  // A quiet or interrupted wait also returns true, meaning "not ended", so callers must keep a
  // deadline of their own.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  // Every holder of the terminal's other end has closed it: the read fails
  // with EIO.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  out_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool TerminalProcess::wait_for(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks before reading, so text gathered by an earlier call counts even with a zero timeout.
    // To match only new output, pass the old output().size() as `from`: with 120 bytes held, 120
    // skips an earlier prompt.
    if (out_.size() >= from && out_.find(text, from) != std::string::npos) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!read_some(std::min(left, std::chrono::milliseconds(100)))) {
      return out_.size() >= from && out_.find(text, from) != std::string::npos;
    }
  }
}

void TerminalProcess::type(std::string_view bytes) {
  while (!bytes.empty() && master_ >= 0) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TerminalProcess::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

BinaryResult TerminalProcess::finish(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reading comes before waiting for the exit, because a program blocked on a full terminal could
  // not end.
  while (std::chrono::steady_clock::now() < deadline && read_some(std::chrono::milliseconds(100))) {
  }
  BinaryResult result;
  result.out = out_;
  if (pid_ <= 0) return result;
  // The terminal can close a moment before the program has exited.
  int status = 0;
  pid_t reaped = 0;
  // WNOHANG gives 0 while the child still runs. The deadline is the one used for reading, so both
  // phases share a single `timeout`.
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(2000);
  }
  if (reaped == 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The system may reuse a reaped id, so it must not be signalled again. A second finish returns
  // the output without an exit status.
  pid_ = -1;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace kelvane::testing
