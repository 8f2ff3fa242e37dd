#pragma once
// Replacing a file whole: the new contents go to a temporary file in the
// same directory, which is then renamed over the target, so a reader sees
// the old file or the new one and never a partial one. On any failure the
// temporary file is removed and the target is left as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::fs {

/// Whether the new contents reach stable storage before the rename.
enum class Durability {
  /// No flush: cheap, for files the program can rebuild (session and state
  /// files).
  None,
  /// fdatasync before the rename: for the user's own files (the workspace,
  /// config.toml), which must never come back empty after a power loss.
  Flush,
};

struct AtomicWriteOptions {
  Durability durability = Durability::None;
  /// Exact permission bits of the new file; unset means 0666 less the umask.
  std::optional<std::filesystem::perms> mode{};
  /// The replaced file is let go on the process's blocking pool rather than
  /// by the rename: freeing a file's blocks can wait for the disk (a file
  /// system mounted with `discard` and no journal trims them before the
  /// rename returns), which a file rewritten on a hot path should not wait
  /// for. Readers see no difference: the new file is in place either way.
  bool release_replaced_in_background = false;
  /// A fixed name (no "/") for the temporary file in the target's
  /// directory, in place of a fresh one: what an interrupted write left
  /// under that name is replaced, and a later run that knows the name can
  /// clear away what a killed process left behind.
  std::optional<std::string> temp_name{};
};

/// The temporary file an atomic write of `target` would use: in the target's
/// parent, named "." + file name + "." + 32 hex digits + ".tmp" ("kelvane"
/// stands in for a missing or non-UTF-8 file name). Throws
/// "{} has no parent directory" for the root or the empty path.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

/// Writes `bytes` as the whole new contents of `target` (through the
/// temporary file of `options.temp_name`, when given). Errors:
/// "{} has no parent directory", "write {temp}" or "rename {temp} to {target}",
/// each over the system error.
void atomic_write_bytes(const std::filesystem::path& target, std::string_view bytes,
                        const AtomicWriteOptions& options = {});

/// `atomic_write_bytes` with the target's directory already open at
/// `dir_fd`: the temporary file (named as `atomic_temp_path(target)` says)
/// and `name` are created and renamed in it by the *at calls, so no path is
/// looked up again. `target` names them in errors.
void atomic_write_bytes_in(int dir_fd, const std::string& name, const std::filesystem::path& target,
                           std::string_view bytes, const AtomicWriteOptions& options = {});

}  // namespace kelvane::fs
