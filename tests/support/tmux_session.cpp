#include "support/tmux_session.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/eventually.hpp"

namespace kelvane::testing {
namespace {

constexpr const char* kTmux = "/usr/bin/tmux";

}  // namespace

bool TmuxSession::available() { return ::access(kTmux, X_OK) == 0; }

TmuxSession::TmuxSession(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const EnvMap& env, const std::filesystem::path& cwd, int width, int height)
    : socket_(dir_.path() / "tmux.sock"),
      config_(dir_.path() / "tmux.conf"),
      status_file_(dir_.path() / "exit-status") {
  // The window stays after the program ends (its last screen and status
  // can be read); no status line takes a row from the program.
  {
    std::ofstream conf(config_);
    conf << "set-option -g remain-on-exit on\nset-option -g status off\n";
  }
  // `env -i` gives the program exactly the test's variables, whatever the
  // server inherited, and the sanitizers' settings the suite runs with: a
  // sanitized program left to the defaults fails on what the suite's
  // settings turn off (the leak checker's scan of thread-local blocks of
  // libraries opened at run time crashes it at exit now and then).
  // A shell around the program writes its exit status to a file: tmux
  // does not always learn the status of a pane's process.
  std::vector<std::string> command{
      "new-session", "-d",         "-x", std::to_string(width), "-y", std::to_string(height),
      "-c",          cwd.string(), "--", "/usr/bin/env",        "-i", "TERM=tmux-256color"};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !env.contains(name)) command.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [name, value] : env) command.push_back(name + "=" + value);
  command.insert(command.end(), {"/bin/sh", "-c", "\"$@\"; echo $? > '" + status_file_.string() + "'", "sh"});
  command.push_back(program.string());
  command.insert(command.end(), args.begin(), args.end());
  const BinaryResult started = tmux(std::move(command));
  if (started.exit_code != 0) {
    throw std::runtime_error("tmux new-session failed: " + started.err);
  }
}

TmuxSession::~TmuxSession() { tmux({"kill-server"}); }

BinaryResult TmuxSession::tmux(std::vector<std::string> args) const {
  // The runner kills the child's process group when the child ends; the
  // server tmux forks must live on, so the client starts in a session of
  // its own.
  args.insert(args.begin(), {"-w", kTmux, "-S", socket_.string(), "-f", config_.string()});
  return run_binary("/usr/bin/setsid", args, EnvMap{{"HOME", dir_.path().string()}});
}

void TmuxSession::type(std::string_view text) const {
  tmux({"send-keys", "-t", "0", "-l", std::string(text)});
}

void TmuxSession::keys(const std::vector<std::string>& names) const {
  std::vector<std::string> args{"send-keys", "-t", "0"};
  args.insert(args.end(), names.begin(), names.end());
  tmux(std::move(args));
}

void TmuxSession::paste(std::string_view text) const {
  const std::filesystem::path file = dir_.path() / "paste";
  std::ofstream(file, std::ios::binary) << text;
  tmux({"load-buffer", file.string()});
  tmux({"paste-buffer", "-t", "0"});
}

std::pair<int, int> TmuxSession::cursor() const {
  const std::string at = tmux({"display-message", "-p", "-t", "0", "#{cursor_x} #{cursor_y}"}).out;
  std::pair<int, int> xy{-1, -1};
  std::istringstream(at) >> xy.first >> xy.second;
  return xy;
}

std::string TmuxSession::screen() const { return tmux({"capture-pane", "-p", "-t", "0"}).out; }

bool TmuxSession::wait_for_screen(std::string_view text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return screen().find(text) != std::string::npos; }, timeout);
}

bool TmuxSession::wait_for_all(const std::vector<std::string_view>& texts,
                               std::chrono::milliseconds timeout) const {
  return eventually(
      [&] {
        const std::string shown = screen();
        for (const std::string_view text : texts) {
          if (shown.find(text) == std::string::npos) return false;
        }
        return true;
      },
      timeout);
}

bool TmuxSession::wait_until_gone(std::string_view text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return screen().find(text) == std::string::npos; }, timeout);
}

void TmuxSession::resize(int width, int height) const {
  tmux({"resize-window", "-t", "0", "-x", std::to_string(width), "-y", std::to_string(height)});
}

void TmuxSession::kill_pane() const { tmux({"kill-pane", "-t", "0"}); }

std::optional<int> TmuxSession::program_pid() const {
  const std::string shell = tmux({"display-message", "-p", "-t", "0", "#{pane_pid}"}).out;
  const std::string shell_pid = shell.substr(0, shell.find('\n'));
  if (shell_pid.empty()) return std::nullopt;
  std::ifstream children("/proc/" + shell_pid + "/task/" + shell_pid + "/children");
  int pid = 0;
  if (children >> pid) return pid;
  return std::nullopt;
}

std::optional<int> TmuxSession::wait_for_exit(std::chrono::milliseconds timeout) const {
  int status = 0;
  if (!eventually([&] { return static_cast<bool>(std::ifstream(status_file_) >> status); }, timeout)) {
    return std::nullopt;
  }
  return status;
}

}  // namespace kelvane::testing
