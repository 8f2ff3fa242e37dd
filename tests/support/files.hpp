#pragma once
// Whole-file reads and writes for tests that set up or inspect files on disk.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane::testing {

/// The bytes of `path`; empty when it cannot be opened.
std::string read_text(const std::filesystem::path& path);

/// Replaces `path` with `text`, creating its missing parent directories.
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace kelvane::testing
