#include "fs/copy_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error/error.hpp"
#include "fs/fd_io.hpp"
#include "fs/path_scope.hpp"
#include "fs/unique_fd.hpp"
#include "text/unicode.hpp"

namespace kelvane::fs {
namespace {

// Copies the rest of `in` to `out`; 0 or the errno of the failed call, -1
// when `stop` was requested between two blocks.
int copy_contents(int in, int out, const std::stop_token& stop) {
  char buf[65536];
  for (;;) {
    if (stop.stop_requested()) return -1;
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (const int err = write_all_to_fd(out, std::string_view(buf, static_cast<std::size_t>(n)))) return err;
  }
}

}  // namespace

bool copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to,
                         Durability durability) {
  // Non-blocking, so that a pipe at `from` is refused below instead of
  // waiting for a writer.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) throw errno_error(errno);
  return copy_file_exclusive_at(in.get(), text::utf8_lossy(from.native()), AT_FDCWD, to.native(), durability);
}

bool copy_file_exclusive_at(int from_fd, std::string_view from_shown, int to_dir, const std::string& to_name,
                            Durability durability, const std::stop_token& stop) {
  struct stat st {};
  if (::fstat(from_fd, &st) != 0) throw errno_error(errno);
  if (!S_ISREG(st.st_mode)) throw Error(std::string(from_shown) + " is not a regular file");
  const mode_t mode = st.st_mode & 07777;

  // O_EXCL refuses any entry at `to`, and with O_CREAT a symbolic link is
  // never followed (O_NOFOLLOW says so once more).
  UniqueFd out(::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) {
    if (errno == EEXIST) return false;
    throw errno_error(errno);
  }
  int err = ::fchmod(out.get(), mode) == 0 ? 0 : errno;  // exact bits, whatever the umask
  if (err == 0) err = copy_contents(from_fd, out.get(), stop);
  if (err == 0 && durability == Durability::Flush && ::fdatasync(out.get()) != 0) err = errno;
  if (err == 0) err = out.close();
  if (err != 0) {
    ::unlinkat(to_dir, to_name.c_str(), 0);
    if (err < 0) throw Error("copy cancelled");
    throw errno_error(err);
  }
  return true;
}

UniqueFd open_copy_source_at(int dir, const std::string& name, bool follow_link) {
  return open_at(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW));
}

}  // namespace kelvane::fs
