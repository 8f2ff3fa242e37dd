#include "support/run_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "process/process.hpp"

extern char** environ;

namespace kelvane::testing {
namespace {

// Variables of the test process that would change what the binary does.
bool is_influential(std::string_view name) {
  for (std::string_view prefix : {"KELVANE", "XDG_", "RUST_"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact : {"HOME", "SHELL", "NO_COLOR", "TMPDIR"}) {
    if (name == exact) return true;
  }
  return false;
}

constexpr auto kRunLimit = std::chrono::seconds(30);

}  // namespace

EnvMap home_environment(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()},
          {"XDG_STATE_HOME", (home / ".local" / "state").string()},
          {"SHELL", "/bin/bash"},
          {"NO_COLOR", "1"}};
}

BinaryResult run_binary(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const EnvMap& env, const std::optional<std::filesystem::path>& cwd) {
  process::Command command{.program = program.string(), .args = args, .cwd = cwd};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (is_influential(name) && !env.contains(name)) command.env_remove.push_back(name);
  }
  for (const auto& [name, value] : env) command.env_set.emplace_back(name, value);

  const process::Result r = process::run(command, {.timeout = kRunLimit});
  BinaryResult out;
  out.exit_code = r.exit_code.value_or(-1);
  out.signal = r.signal;
  out.out = r.out.bytes;
  out.err = r.err.bytes;
  return out;
}

BinaryResult run_binary_on_terminal(const std::filesystem::path& program,
                                    const std::vector<std::string>& args, const EnvMap& env,
                                    const std::optional<std::filesystem::path>& cwd) {
  // Everything the child needs is built before the fork: after it, the
  // child only calls async-signal-safe functions.
  std::vector<std::string> variables;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!is_influential(name) && !env.contains(name)) variables.emplace_back(entry);
  }
  for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string dir = cwd ? cwd->string() : std::string();

  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  struct termios raw {};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, STDIN_FILENO) < 0 || ::dup2(slave, STDOUT_FILENO) < 0 ||
        ::dup2(slave, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    ::close(master);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  BinaryResult out;
  if (pid < 0) {
    ::close(master);
    return out;
  }
  // Read until every holder of the terminal's other end has closed it (the
  // read then fails with EIO) or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {
      master, POLLIN, 0
    };
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  ::kill(pid, SIGKILL);  // only takes effect when the time ran out
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

BinaryResult run_kelvane(const std::vector<std::string>& args, const EnvMap& env,
                         const std::optional<std::filesystem::path>& cwd) {
  return run_binary(KELVANE_BINARY, args, env, cwd);
}

}  // namespace kelvane::testing
