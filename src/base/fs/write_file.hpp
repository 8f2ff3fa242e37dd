#pragma once
// Writing a file in place: created, or truncated and rewritten, with no
// temporary file and no flush. For files that are written once and never
// replaced while someone may read them (context handles), or that cannot be
// replaced by a rename (a device named as an export target). Files
// rewritten whole use atomic_file.hpp instead.

#include <filesystem>
#include <string_view>

namespace kelvane::fs {

/// Writes `bytes` as the whole contents of `path`. Throws the system error
/// (an `Error` with `OsErrorMarker`; callers add "write {path}").
void write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

/// Creates `path` as a new owner-only file holding `bytes`. Nothing may be
/// there before, not even a symbolic link (EEXIST). A file that could not
/// be written whole is removed again. Throws the system error (callers add
/// "write {path}").
void write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

/// Removes the file `path`; a failure is ignored (for clean-up that must
/// not throw).
void remove_file_quietly(const std::filesystem::path& path) noexcept;

}  // namespace kelvane::fs
