#include "account/browser.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "config/secret_variables.hpp"
#include "text/unicode.hpp"

extern char** environ;

namespace kelvane::account {
namespace {

constexpr const char* kBrowserOpener = "xdg-open";

bool account_url_has_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != prefix[i]) return false;
  }
  return true;
}

// The opener's environment: ours without the program's secrets.
std::vector<std::string> browser_opener_environment() {
  const std::vector<std::string> secrets = config::secret_variable_names();
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(secrets.begin(), secrets.end(), name) == secrets.end()) env.emplace_back(text);
  }
  return env;
}

class BrowserSpawnSetup {
 public:
  BrowserSpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~BrowserSpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  BrowserSpawnSetup(const BrowserSpawnSetup&) = delete;
  BrowserSpawnSetup& operator=(const BrowserSpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::optional<std::string> refuse_browser_url(std::string_view url) {
  const bool web = (account_url_has_prefix(url, "https://") && url.size() > 8) ||
                   (account_url_has_prefix(url, "http://") && url.size() > 7);
  const bool controls = std::any_of(url.begin(), url.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f || b == ' ';
  });
  if (!web || url.starts_with('-') || controls || !text::is_valid_utf8(url)) {
    return std::string("refusing to open non-http(s) URL");
  }
  return std::nullopt;
}

std::optional<std::string> open_in_browser(const std::string& url, std::chrono::milliseconds wait) {
  if (auto refusal = refuse_browser_url(url)) return refusal;

  BrowserSpawnSetup setup;
  for (int fd = 0; fd <= 2; ++fd) {
    ::posix_spawn_file_actions_addopen(&setup.actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A session of its own: the terminal's signals (Ctrl-C, hang-up) are the
  // screen's, not the browser's.
  ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSID);

  std::vector<std::string> env = browser_opener_environment();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program(kBrowserOpener);
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, kBrowserOpener, &setup.actions_, &setup.attr_, argv, envp.data());
  if (rc != 0) return fmt::format("failed to launch xdg-open: {}", std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
      if (WIFEXITED(status)) return fmt::format("xdg-open exited with status {}", WEXITSTATUS(status));
      return fmt::format("xdg-open ended by signal {}", WTERMSIG(status));
    }
    if (done < 0 && errno != EINTR) return std::nullopt;  // reaped elsewhere: it started
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: some openers stay for the life of the browser.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace kelvane::account
