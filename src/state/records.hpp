#pragma once
// The records the state database hands to the rest of the program. Their
// JSON forms share one field table per record (declaration order), in
// state/record_fields.hpp, which only the files that write a record include:
//   - compact text: declaration order, no white space (`jobs tail` lines);
//   - pretty text: declaration order, two-space indentation, no final line
//     feed (`jobs show`, `agents show`);
//   - JSON value: an nlohmann value, whose objects are ordered by key (the
//     daemon's answers, the state export; state/record_json_value.hpp).
// Times are written as RFC 3339 UTC text ending in "Z"; optional texts are
// written as null, except a run's session_id, which is left out when absent.
// The records are never read back from JSON: the database is their source.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/data.hpp"
#include "json/nlohmann_bridge.hpp"
#include "time/timestamp.hpp"

namespace kelvane::state {

/// One row of daemon_runs: a prompt queued for the daemon.
struct RunRecord {
  std::string id;
  std::string prompt;
  std::string cwd;
  std::optional<std::string> session_id;
  std::string status;
  std::optional<std::string> output;
  std::optional<std::string> error;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};

  bool operator==(const RunRecord&) const = default;
};

/// One row of daemon_jobs: a named job wrapping one run.
struct JobRecord {
  std::string id;
  std::string name;
  std::string prompt;
  std::string cwd;
  std::string status;
  std::optional<std::string> run_id;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};

  bool operator==(const JobRecord&) const = default;
};

/// One row of daemon_run_events. `event` is the stored JSON, or the stored
/// text as a JSON string when it does not parse (an event cut for size).
struct RunEventRecord {
  std::int64_t id = 0;
  std::string run_id;
  time::Timestamp at{};
  json::Data event;

  bool operator==(const RunEventRecord&) const = default;
};

/// One stored memory entry; target is "user" or "memory".
struct MemoryEntry {
  std::string id;
  std::string target;
  std::string content;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};

  bool operator==(const MemoryEntry&) const = default;
};

/// A memory proposed by the model; status "pending", "applied", "rejected"
/// or "expired".
struct MemorySuggestion {
  std::string id;
  std::string target;
  std::string content;
  std::optional<std::string> reason;
  std::string status;
  time::Timestamp created_at{};

  bool operator==(const MemorySuggestion&) const = default;
};

/// A skill proposed by the model.
struct SkillSuggestion {
  std::string id;
  std::string skill_id;
  std::string title;
  std::string content;
  std::optional<std::string> reason;
  std::string status;
  time::Timestamp created_at{};

  bool operator==(const SkillSuggestion&) const = default;
};

/// One hit of the full-text session search.
struct SessionSearchResult {
  std::string session_id;
  std::optional<std::string> title;
  std::string cwd;
  std::string kind;
  std::string content;
  time::Timestamp at{};

  bool operator==(const SessionSearchResult&) const = default;
};

/// One stored agentic artifact; `payload` is embedded JSON.
struct AgenticArtifactRecord {
  std::string id;
  std::string kind;
  std::string scope;
  std::string title;
  json::Data payload;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};

  bool operator==(const AgenticArtifactRecord&) const = default;
};

// --- JSON forms ---

/// Pretty text of compact JSON `compact`: two spaces per level, one member
/// or element per line, ": " after keys, "{}"/"[]" when empty, no final
/// line feed. Member order is kept.
std::string pretty_from_compact(std::string_view compact);
/// The JSON value of compact JSON `compact` (objects then ordered by key).
/// `to_json_value`, which gives a record's, is in state/record_json_value.hpp.
using json::value_from_compact;

}  // namespace kelvane::state
