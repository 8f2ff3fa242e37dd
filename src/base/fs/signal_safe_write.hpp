#pragma once
// Writing a small file from inside a signal handler: no allocation, only
// async-signal-safe calls, every failure ignored (there is nobody left to
// tell).

#include <cstddef>

namespace kelvane::fs {

/// Creates the directory `dir` with its missing ancestors (each new one
/// owner-only), writes `bytes` to the file `temp` and renames it over
/// `file`, so that a reader never sees half of it; `temp` is removed again
/// when that fails. A `dir` of 4096 bytes or more is not created.
void write_file_signal_safe(const char* dir, const char* temp, const char* file, const char* bytes,
                            std::size_t byte_count) noexcept;

}  // namespace kelvane::fs
