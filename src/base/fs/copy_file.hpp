#pragma once
// Copying a file to a name that must be new, for copies that are kept and
// never overwritten (backups beside the files they copy). The new file is
// created exclusively and without following a symbolic link at its name,
// so a link planted there cannot send the copy somewhere else.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "fs/atomic_file.hpp"
#include "fs/unique_fd.hpp"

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

/// `copy_file_exclusive` from the file open at `from_fd` (read from where
/// its offset stands) to the new file `to_name` in the directory open at
/// `to_dir`. `from_shown` names the source in "{from} is not a regular
/// file". A stop requested ends the copy between two blocks: the partial
/// copy is removed and "copy cancelled" thrown.
bool copy_file_exclusive_at(int from_fd, std::string_view from_shown, int to_dir, const std::string& to_name,
                            Durability durability = Durability::None, const std::stop_token& stop = {});

/// Opens `name` in the directory open at `dir` as the source of a copy:
/// for reading and non-blocking, so that a pipe there is refused by the
/// copy instead of waited on. A symbolic link is followed only when
/// `follow_link`. Throws the system error.
UniqueFd open_copy_source_at(int dir, const std::string& name, bool follow_link);

}  // namespace kelvane::fs
