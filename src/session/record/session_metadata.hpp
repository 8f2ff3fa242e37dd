#pragma once
// The record that describes one session as a whole, kept as "session.json"
// beside its "events.jsonl": pretty JSON, two-space indentation, keys in
// declaration order, absent optional fields left out, no final line break.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "time/timestamp.hpp"

namespace kelvane::session {

struct SessionMetadata {
  /// Layout version; the store writes 1, reading does not test it.
  std::uint32_t version = 0;
  std::string id;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};
  std::filesystem::path cwd;
  std::string model;
  std::optional<std::string> model_display_name;
  std::string api_base_url;
  std::optional<std::string> title;
  std::uint64_t event_count = 0;
  std::optional<std::string> remote_id;
  std::uint64_t remote_sync_seq = 0;
  std::optional<std::string> close_reason;

  bool operator==(const SessionMetadata&) const = default;
};

/// The text of "session.json". Throws `kelvane::Error` with "path contains
/// invalid UTF-8 characters" when `cwd` is not valid UTF-8.
std::string to_pretty_json(const SessionMetadata& metadata);
/// The JSON-value form (members ordered by key), as the daemon returns it.
/// Throws like `to_pretty_json`.
nlohmann::json to_json_value(const SessionMetadata& metadata);
/// Reads the whole text of "session.json". Throws `kelvane::Error` with the
/// reader's message; faults carry " at line L column C".
SessionMetadata read_session_metadata(std::string_view text);

}  // namespace kelvane::session
