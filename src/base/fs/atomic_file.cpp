#include "fs/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "error/error.hpp"
#include "fs/fd_io.hpp"
#include "fs/unique_fd.hpp"
#include "ids/ids.hpp"
#include "log/best_effort.hpp"
#include "task/blocking_pool.hpp"
#include "text/unicode.hpp"

namespace kelvane::fs {
namespace {

struct ParentAndName {
  std::string parent;  // empty: the current directory
  std::string name;    // empty: no usable final component
};

// Splits a path the way the rest of the program counts components: repeated
// and trailing separators add nothing, "." counts only at the start of a
// relative path, and the root has no parent.
std::optional<ParentAndName> split_parent(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    if (!part.empty() && (part != "." || (!rooted && parts.empty() && pos == 0))) {
      parts.push_back(std::move(part));
    }
    pos = end + 1;
  }
  if (parts.empty()) return std::nullopt;  // the root itself

  ParentAndName out;
  if (rooted) out.parent = "/";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) out.parent += '/';
    out.parent += parts[i];
  }
  const std::string& last = parts.back();
  if (last != "." && last != ".." && text::is_valid_utf8(last)) out.name = last;
  return out;
}

// Closes on destruction; the temporary file is unlinked unless committed.
// It is the name `name` in the directory open at `dir_fd` (AT_FDCWD: a
// path).
class TempFile {
 public:
  TempFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && created_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void create(mode_t mode) {
    // O_EXCL: the name is fresh, so an existing file there is not ours to
    // truncate, and a planted symlink is never followed.
    fd_ = ::openat(dir_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd_ < 0) throw errno_error(errno);
    created_ = true;
  }

  void set_mode(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) throw errno_error(errno);
  }

  void write_all(std::string_view bytes) {
    if (const int err = write_all_to_fd(fd_, bytes)) throw errno_error(err);
  }

  void flush() {
    if (::fdatasync(fd_) != 0) throw errno_error(errno);
  }

  void close() {
    const int fd = fd_;
    fd_ = -1;
    // A failed close can report a deferred write error (NFS, quota).
    if (::close(fd) != 0 && errno != EINTR) throw errno_error(errno);
  }

  void commit() { committed_ = true; }

 private:
  int dir_fd_;
  std::string name_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

// Closes the last reference to a replaced file on the blocking pool, where
// its storage is freed; closes it here when no pool thread can take it.
void release_in_background(UniqueFd replaced) noexcept {
  try {
    auto held = std::make_unique<UniqueFd>(std::move(replaced));
    task::BlockingPool::global().spawn([held = std::move(held)] { held->reset(); });
  } catch (...) {
    log::best_effort_failed("kelvane::fs", "release replaced file in background");
    // Dropping the task's lambda closed the descriptor already.
  }
}

// The write itself: `temp_name` and `target_name` are names in `dir_fd`
// (paths with AT_FDCWD); the paths name them in errors.
void write_then_rename(int dir_fd, const std::string& temp_name, const std::string& target_name,
                       const std::filesystem::path& temp, const std::filesystem::path& target,
                       std::string_view bytes, const AtomicWriteOptions& options) {
  TempFile file(dir_fd, temp_name);
  try {
    const auto mode = options.mode ? static_cast<mode_t>(*options.mode) : mode_t{0666};
    // A fixed name may hold what a killed writer left; never written through.
    if (options.temp_name && ::unlinkat(dir_fd, temp_name.c_str(), 0) != 0 && errno != ENOENT) {
      throw errno_error(errno);
    }
    file.create(mode);
    // An explicit mode is exact: a restrictive umask must not leave the
    // owner unable to read the file back.
    if (options.mode) file.set_mode(mode);
    file.write_all(bytes);
    if (options.durability == Durability::Flush) file.flush();
    file.close();
  } catch (...) {
    throw current_exception_as_error().context("write " + temp.string());
  }
  // A reference to the file being replaced keeps the rename from freeing it.
  UniqueFd replaced;
  if (options.release_replaced_in_background) {
    replaced.reset(::openat(dir_fd, target_name.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
  }
  if (::renameat(dir_fd, temp_name.c_str(), dir_fd, target_name.c_str()) != 0) {
    throw errno_error(errno).context("rename " + temp.string() + " to " + target.string());
  }
  file.commit();
  if (replaced) release_in_background(std::move(replaced));
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  const auto split = split_parent(target.native());
  if (!split) throw Error(target.string() + " has no parent directory");
  const std::string name = split->name.empty() ? std::string("kelvane") : split->name;
  return std::filesystem::path(split->parent) / ("." + name + "." + ids::new_uuid_hex() + ".tmp");
}

namespace {

std::filesystem::path temp_path_of(const std::filesystem::path& target, const AtomicWriteOptions& options) {
  std::filesystem::path temp = atomic_temp_path(target);
  if (options.temp_name) temp.replace_filename(*options.temp_name);
  return temp;
}

}  // namespace

void atomic_write_bytes(const std::filesystem::path& target, std::string_view bytes,
                        const AtomicWriteOptions& options) {
  const std::filesystem::path temp = temp_path_of(target, options);
  write_then_rename(AT_FDCWD, temp.native(), target.native(), temp, target, bytes, options);
}

void atomic_write_bytes_in(int dir_fd, const std::string& name, const std::filesystem::path& target,
                           std::string_view bytes, const AtomicWriteOptions& options) {
  const std::filesystem::path temp = temp_path_of(target, options);
  write_then_rename(dir_fd, temp.filename().native(), name, temp, target, bytes, options);
}

}  // namespace kelvane::fs
