#include "support/lock_holders.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kelvane::testing {
namespace {

/// True once `pid` is a zombie (or gone).
bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
}

/// The child's part: only async-signal-safe calls, since this process may
/// have had other threads when it forked.
[[noreturn]] void hold_in_child(const char* path, int ready) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  *--at = '\n';
  for (auto n = static_cast<unsigned long>(::getpid()); n != 0 || at == end - 1; n /= 10)
    *--at = static_cast<char>('0' + n % 10);
  if (::write(fd, at, static_cast<std::size_t>(end - at)) != end - at) ::_exit(1);
  if (::write(ready, "x", 1) != 1) ::_exit(1);
  for (;;) ::pause();
}

}  // namespace

HeldLockFile::HeldLockFile(const std::filesystem::path& path, std::string_view contents) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw std::runtime_error("open " + path.string());
  if (::write(fd_, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()) ||
      ::flock(fd_, LOCK_EX) != 0) {
    let_go();
    throw std::runtime_error("hold " + path.string());
  }
}

void HeldLockFile::let_go() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LockHoldingChild::LockHoldingChild(const std::filesystem::path& path) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string where = path.string();
  pid_ = ::fork();
  if (pid_ == 0) hold_in_child(where.c_str(), ready[1]);
  ::close(ready[1]);
  pollfd wait{ready[0], POLLIN, 0};
  char byte = 0;
  const bool held = pid_ > 0 && ::poll(&wait, 1, 30'000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!held) {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    throw std::runtime_error("no child holds " + where);
  }
}

LockHoldingChild::~LockHoldingChild() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void LockHoldingChild::kill_and_leave_unreaped() {
  ::kill(pid_, SIGKILL);
  for (int i = 0; i < 3000 && !is_zombie(pid_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace kelvane::testing
