#pragma once
// Whole-file reads and writes for tests that set up or inspect files on disk.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::testing {

/// The bytes of `path`; empty when it cannot be opened.
std::string read_text(const std::filesystem::path& path);

/// Replaces `path` with `text`, creating its missing parent directories.
void write_text(const std::filesystem::path& path, std::string_view text);

/// What may stand at a path where a regular file is expected.
enum class NonRegular { Fifo, LinkToFile, DanglingLink, Directory };

/// Every kind of `NonRegular`, for a table of cases.
std::vector<NonRegular> all_non_regular();

/// The kind's name, for a trace.
const char* name_of(NonRegular kind);

/// Puts an entry of `kind` at `path` (which must not exist): a FIFO, a
/// symbolic link to a regular file beside it or to nothing, or a directory.
void make_non_regular(const std::filesystem::path& path, NonRegular kind);

}  // namespace kelvane::testing
