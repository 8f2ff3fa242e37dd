#pragma once
// The markers and generations that let the background sync tell, without
// reading what it would send, whether a session's context handles, the
// artifacts or the global state changed since the last successful send.
//
// A marker file holds the decimal text of one unsigned 64-bit generation.
// The generations are cheap numbers (sizes, lengths, counts): a change that
// leaves the number equal goes out with the next change that does not.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "state/records.hpp"

namespace kelvane::sync {

/// ".context-handles-synced", in a session directory.
inline constexpr const char* kContextHandlesMarker = ".context-handles-synced";
/// ".artifacts-synced", in a session directory.
inline constexpr const char* kArtifactsMarker = ".artifacts-synced";
/// ".global-state-synced", in the sessions directory.
inline constexpr const char* kGlobalStateMarker = ".global-state-synced";

/// The number held by the marker at `path`: its text trimmed of white space,
/// an optional "+" and decimal digits that fit in 64 bits. Anything else (no
/// file, an unreadable one, an empty text, a sign "-", other characters, an
/// overflow) reads as 0. Never throws.
std::uint64_t read_sync_marker(const std::filesystem::path& path);

/// Writes `value` as bare decimal digits over the whole file (no temporary
/// file). A failed write is ignored: the records then go out again.
void write_sync_marker(const std::filesystem::path& path, std::uint64_t value) noexcept;

/// The sum of the sizes (of the entries themselves, links not followed) of
/// the top-level entries of `contexts_dir` whose names are valid UTF-8, at
/// least five bytes long and end in ".json". Entries that cannot be read are
/// passed over; a directory that cannot be listed gives 0. Never throws.
std::uint64_t compute_context_handles_generation(const std::filesystem::path& contexts_dir) noexcept;

/// The sum over `artifacts` of the byte lengths of each id and of its
/// payload's compact JSON text. Never throws.
std::uint64_t compute_artifacts_generation(
    const std::vector<state::AgenticArtifactRecord>& artifacts) noexcept;

}  // namespace kelvane::sync
