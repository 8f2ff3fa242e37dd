#pragma once
// Telling beforehand whether a directory tree can be removed whole, so that
// a removal that would stop part-way (a read-only parent, an immutable file)
// is refused before anything is deleted.

#include <filesystem>
#include <system_error>

namespace kelvane::fs {

/// What would stop `dir` and everything below it from being removed by this
/// process: the parent not writable and searchable, a directory of the tree
/// not readable, writable and searchable, an immutable or append-only entry,
/// or a sticky directory holding another user's entry. Symbolic links are
/// never followed. Empty when nothing stands in the way; a tree that cannot
/// be read gives the error that stopped the reading.
std::error_code removal_blocker(const std::filesystem::path& dir);

}  // namespace kelvane::fs
