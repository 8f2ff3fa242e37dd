#pragma once
// Using paths inside one directory and nowhere else. Checking a path and
// then using it by name can be raced: between the two another process may
// swap a directory on the way for a symbolic link that leads out. A scope
// `beneath` a directory resolves every path from that directory's
// descriptor, and the kernel refuses any step that could leave it: "..",
// an absolute path, a symbolic link (one that stays inside too: the paths
// handed in are already free of links, so a link met on the way is one that
// was swapped in) and the magic links of /proc. Creating, renaming and
// deleting act through the *at calls on a directory opened that way, so the
// name they change is the one in that directory.
//
// The resolving is openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS |
// RESOLVE_NO_SYMLINKS; on a kernel without it (ENOSYS), a walk that opens
// one name at a time with O_NOFOLLOW does the same.
//
// A scope that is `anywhere` takes paths as the system does (absolute, or
// relative to the working directory) and follows links, for callers that
// are not confined. Errors are `Error`s carrying the errno (callers add
// what was being done).

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "fs/unique_fd.hpp"

namespace kelvane::fs {

/// How `open_beneath` resolves; `Auto` is openat2 with the walk as the
/// fallback, the others are for tests.
enum class BeneathMethod { Auto, Openat2, NameByName };

/// Opens `path` relative to the directory open at `dir_fd` without leaving
/// it ("" or "." is that directory itself). `flags` and `mode` as for
/// open(2); O_CLOEXEC is added. No symbolic link is followed, the last name
/// included (ELOOP, or ENOTDIR for a link on the way in the walk); "..", an
/// absolute path or a magic link give EXDEV or ELOOP. Throws the system
/// error.
UniqueFd open_beneath(int dir_fd, const std::string& path, int flags, mode_t mode = 0,
                      BeneathMethod method = BeneathMethod::Auto);

/// Where paths are used; "" stands for the scope's own directory.
class PathScope {
 public:
  /// Paths relative to the directory open at `dir`, never leading out of it.
  static PathScope beneath(UniqueFd dir);
  /// Paths as the system takes them, links followed.
  static PathScope anywhere();

  bool confined() const { return static_cast<bool>(dir_); }

  /// Opens `path`; flags and mode as for open(2), O_CLOEXEC added.
  UniqueFd open(const std::string& path, int flags, mode_t mode = 0) const;
  /// The directory `path`, open for the *at calls (O_PATH).
  UniqueFd open_directory(const std::string& path) const;
  /// Whatever `path` names, open only to stand for it (O_PATH): for the
  /// *at calls and fstat, not for reading.
  UniqueFd open_location(const std::string& path) const;
  /// `open_location`, or nothing when `path` cannot be opened (missing, a
  /// link, leading out of the scope).
  std::optional<UniqueFd> open_location_if_possible(const std::string& path) const;
  /// The directory `path`, created with its missing ancestors (0777 less
  /// the umask) when it is missing; an existing directory is fine. Open for
  /// the *at calls. A file on the way fails (ENOTDIR, or EEXIST from the
  /// system for the last name).
  UniqueFd make_directories(const std::string& path) const;
  /// The status of what `path` names; a link is not followed when
  /// confined, followed otherwise.
  struct stat status(const std::string& path) const;
  /// `status`, or nothing when `path` cannot be looked at (missing, a link
  /// when confined, leading out of the scope).
  std::optional<struct stat> status_if_possible(const std::string& path) const;

 private:
  explicit PathScope(UniqueFd dir) : dir_(std::move(dir)) {}
  // `open` without throwing: an empty descriptor and the system error in
  // `err` on failure.
  UniqueFd open_or_error(const std::string& path, int flags, mode_t mode, int& err) const;
  // `status` without throwing: nothing and the system error in `err`.
  std::optional<struct stat> status_or_error(const std::string& path, int& err) const;
  UniqueFd dir_;
};

/// Opens the directory `path` (links followed), for the *at calls and as a
/// scope's directory. Throws the system error.
UniqueFd open_directory(const std::string& path);

/// Descriptor forms of the calls on one name in an open directory, each
/// throwing the system error. `open_at` adds O_CLOEXEC.
UniqueFd open_at(int dir, const std::string& name, int flags, mode_t mode = 0);
void rename_at(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name);
void unlink_at(int dir, const std::string& name);
/// The status of `name` in `dir`: of what a link there leads to when
/// `follow_link`, of the link itself otherwise. Nothing when there is none
/// to be had (errno tells why).
std::optional<struct stat> status_at(int dir, const std::string& name, bool follow_link);

/// The status of `path` as stat(2) (`follow_link`) or lstat(2) gives it;
/// nothing when there is none to be had (errno tells why).
std::optional<struct stat> status_of(const std::string& path, bool follow_link);
/// What a status says the file is.
bool is_directory(const struct stat& st);
bool is_regular_file(const struct stat& st);

/// What the symbolic link `path` holds, as written in it; nothing when
/// `path` is not a link or the link cannot be read.
std::optional<std::string> link_target(const std::string& path);

}  // namespace kelvane::fs
