#pragma once
// "session.json" on disk: written whole from the in-memory metadata through
// a temporary file and a rename (not flushed: a session file can be lost
// with the last moments before a power cut, never torn), and read back with
// the steps named in its errors.

#include <filesystem>
#include <optional>
#include <string>

#include "session/record/session_metadata.hpp"

namespace kelvane::session {

/// A path as shown in messages: bytes that are not UTF-8 become U+FFFD.
std::string shown_path(const std::filesystem::path& path);

/// Replaces `path` with the pretty JSON of `metadata`. Throws "serialize
/// session metadata" or "write {path}" over the cause.
void write_metadata_file(const std::filesystem::path& path, const SessionMetadata& metadata);

/// Reads and parses `path`. Throws "read {path}" or "parse {path}" over the
/// cause.
SessionMetadata read_metadata_file(const std::filesystem::path& path);

/// `read_metadata_file`, or nothing when no file exists at `path`; a file
/// that is there but does not read or parse still throws.
std::optional<SessionMetadata> read_metadata_file_if_exists(const std::filesystem::path& path);

}  // namespace kelvane::session
