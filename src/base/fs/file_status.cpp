/*
 * Turns stat results into a comparable stamp or a plain size, with failures reported as an empty
 * optional.
 */
#include "fs/file_status.hpp"

#include <sys/stat.h>

namespace kelvane::fs {

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return stamp;
}

std::optional<std::uint64_t> entry_size(const std::filesystem::path& path) {
  struct stat st {};
  // For a symbolic link this is the length of its target path.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace kelvane::fs
