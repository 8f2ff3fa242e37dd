#include "fs/removable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane::fs {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// The owner, mode and attributes of `path` itself (links not followed).
std::error_code stat_entry(const std::filesystem::path& path, struct statx& out) {
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MODE | STATX_UID | STATX_TYPE, &out) != 0) {
    return last_error();
  }
  return {};
}

// An entry whose attributes forbid deleting or renaming it.
bool pinned(const struct statx& entry) {
  const std::uint64_t flags = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  return (entry.stx_attributes & entry.stx_attributes_mask & flags) != 0;
}

// In a sticky directory only the owner of an entry or of the directory (or
// the superuser) may take the entry out.
bool sticky_refuses(const struct statx& parent, const struct statx& entry) {
  if ((parent.stx_mode & S_ISVTX) == 0) return false;
  const uid_t me = ::geteuid();
  return me != 0 && entry.stx_uid != me && parent.stx_uid != me;
}

// `dir` (already stat'ed as `self`) with everything below it.
std::error_code tree_blocker(const std::filesystem::path& dir, const struct statx& self) {
  if (::faccessat(AT_FDCWD, dir.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) return last_error();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return ec;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    struct statx entry {};
    if (const std::error_code stat_ec = stat_entry(it->path(), entry)) return stat_ec;
    if (pinned(entry) || sticky_refuses(self, entry))
      return std::make_error_code(std::errc::operation_not_permitted);
    if (S_ISDIR(entry.stx_mode)) {
      if (const std::error_code below = tree_blocker(it->path(), entry)) return below;
    }
  }
  return ec;
}

}  // namespace

std::error_code removal_blocker(const std::filesystem::path& dir) {
  std::filesystem::path parent = dir.parent_path();
  if (parent.empty()) parent = ".";
  struct statx parent_stat {};
  if (const std::error_code ec = stat_entry(parent, parent_stat)) return ec;
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return last_error();
  struct statx self {};
  if (const std::error_code ec = stat_entry(dir, self)) return ec;
  if (pinned(self) || sticky_refuses(parent_stat, self)) {
    return std::make_error_code(std::errc::operation_not_permitted);
  }
  if (!S_ISDIR(self.stx_mode)) return std::make_error_code(std::errc::not_a_directory);
  return tree_blocker(dir, self);
}

}  // namespace kelvane::fs
