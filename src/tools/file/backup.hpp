#pragma once
// The copy kept beside a file before a tool first replaces it:
// "main.rs" → "main.rs.kelvane.bak", "Makefile" → "Makefile..kelvane.bak".
// An existing backup is never replaced, so it keeps the content from before
// the first change.

#include <filesystem>

namespace kelvane::tools {

/// Makes the backup of `path` when one is due. Callers drop its error and
/// go on writing.
void create_backup(const std::filesystem::path& path);

}  // namespace kelvane::tools
