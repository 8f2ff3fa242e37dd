#pragma once
// The copy kept beside a file before a tool first replaces it:
// "main.rs" → "main.rs.kelvane.bak", "Makefile" → "Makefile..kelvane.bak".
// An existing backup is never replaced, so it keeps the content from before
// the first change.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace kelvane::tools {

/// True when the file name `name` (or the last component of a path) is a
/// backup's: it ends in ".kelvane.bak". Walks of the workspace and the
/// changes of a workstream leave such files out: a stale copy is no code.
bool is_backup_file_name(std::string_view name);

/// Makes the backup of `path` when one is due. Callers drop its error and
/// go on writing.
void create_backup(const std::filesystem::path& path);

/// `create_backup` of the file `name` in the directory open at `dir_fd`,
/// read and created there by name, never by looking a path up again; a
/// link at `name` is read through only when `follow_link`. `path` names the
/// file in errors. A stop requested ends the copy and leaves no backup.
void create_backup_in(int dir_fd, const std::string& name, bool follow_link,
                      const std::filesystem::path& path, const std::stop_token& stop = {});

}  // namespace kelvane::tools
