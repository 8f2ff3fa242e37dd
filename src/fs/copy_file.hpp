#pragma once
// Copying a file to a name that must be new, for copies that are kept and
// never overwritten (backups beside the files they copy). The new file is
// created exclusively and without following a symbolic link at its name,
// so a link planted there cannot send the copy somewhere else.

#include <filesystem>

#include "fs/atomic_file.hpp"

namespace kelvane::fs {

/// Copies the regular file `from` (links followed) to the new file `to`,
/// with the same permission bits. Returns false, and touches nothing, when
/// anything already exists at `to` (a dangling link included). Throws the
/// system error (an `Error` with `OsErrorMarker`, or "{from} is not a
/// regular file"; callers add what was being done); a partly written `to`
/// is removed again. With `Durability::Flush` the copy reaches stable storage
/// before this returns.
bool copy_file_exclusive(const std::filesystem::path& from, const std::filesystem::path& to,
                         Durability durability = Durability::None);

}  // namespace kelvane::fs
