#include "daemon/server/daemon_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error/error.hpp"
#include "fs/atomic_file.hpp"
#include "fs/output_file.hpp"
#include "ids/ids.hpp"
#include "text/unicode.hpp"

namespace kelvane::daemon {
namespace {

class TokenFd {
 public:
  explicit TokenFd(int fd) : fd_(fd) {}
  ~TokenFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TokenFd(const TokenFd&) = delete;
  TokenFd& operator=(const TokenFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> read_all(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // A token file is a line; anything this large is not one.
    if (text.size() > (1u << 20)) return std::nullopt;
  }
}

// The token kept in the file, with the file's group and other bits cleared.
// Nothing when the file cannot be read, is not UTF-8 or is blank. The file
// is opened without following a link and tightened through the open
// descriptor, so a link planted in its place can neither be read nor have
// another file's mode changed.
std::optional<std::string> stored_token(const std::filesystem::path& path) {
  const TokenFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw os_error("fstat", errno).context("stat " + path.string());
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  const std::optional<std::string> text = read_all(fd.get());
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  const std::string_view token = text::trim(*text);
  if (token.empty()) return std::nullopt;
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 07700) != 0) {
    throw os_error("fchmod", errno).context("chmod 0600 " + path.string());
  }
  return std::string(token);
}

}  // namespace

std::string resolve_daemon_token(const config::AppPaths& paths, const std::optional<std::string>& explicit_token) {
  if (explicit_token && !text::trim(*explicit_token).empty()) return *explicit_token;
  const std::filesystem::path& path = paths.daemon_token_path;
  if (auto token = stored_token(path)) return std::move(*token);

  if (path.has_parent_path()) {
    with_context("create " + path.parent_path().string(),
                 [&] { fs::create_private_directories(path.parent_path()); });
  }
  std::string token = "xq_" + ids::new_uuid_hex();
  // A new file replaces the old one whole: it is never readable by others,
  // not even for a moment, and a link in its place is replaced, not followed.
  with_context("write " + path.string(), [&] {
    fs::atomic_write_bytes(path, token + "\n",
                           {.durability = fs::Durability::Flush,
                            .mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write});
  });
  return token;
}

}  // namespace kelvane::daemon
