#pragma once
// The records the state database hands to the rest of the program, and their
// JSON forms. Each record has one field table (declaration order), which the
// three forms share:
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
#include <tuple>

#include "json/data.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"
#include "json/timestamp_codec.hpp"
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

  static constexpr std::string_view json_name = "RunRecord";
  static constexpr auto json_fields() {
    using R = RunRecord;
    return json::field_list(json::field("id", &R::id), json::field("prompt", &R::prompt),
                            json::field("cwd", &R::cwd), json::field("session_id", &R::session_id),
                            json::field("status", &R::status), json::field("output", &R::output).write_null(),
                            json::field("error", &R::error).write_null(),
                            json::field("created_at", &R::created_at, json::TimestampCodec{}),
                            json::field("updated_at", &R::updated_at, json::TimestampCodec{}));
  }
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

  static constexpr std::string_view json_name = "JobRecord";
  static constexpr auto json_fields() {
    using R = JobRecord;
    return json::field_list(json::field("id", &R::id), json::field("name", &R::name),
                            json::field("prompt", &R::prompt), json::field("cwd", &R::cwd),
                            json::field("status", &R::status), json::field("run_id", &R::run_id).write_null(),
                            json::field("created_at", &R::created_at, json::TimestampCodec{}),
                            json::field("updated_at", &R::updated_at, json::TimestampCodec{}));
  }
};

/// One row of daemon_run_events. `event` is the stored JSON, or the stored
/// text as a JSON string when it does not parse (an event cut for size).
struct RunEventRecord {
  std::int64_t id = 0;
  std::string run_id;
  time::Timestamp at{};
  json::Data event;

  bool operator==(const RunEventRecord&) const = default;

  static constexpr std::string_view json_name = "RunEventRecord";
  static constexpr auto json_fields() {
    using R = RunEventRecord;
    return json::field_list(json::field("id", &R::id), json::field("run_id", &R::run_id),
                            json::field("at", &R::at, json::TimestampCodec{}),
                            json::field("event", &R::event));
  }
};

/// One stored memory entry; target is "user" or "memory".
struct MemoryEntry {
  std::string id;
  std::string target;
  std::string content;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};

  bool operator==(const MemoryEntry&) const = default;

  static constexpr std::string_view json_name = "MemoryEntry";
  static constexpr auto json_fields() {
    using R = MemoryEntry;
    return json::field_list(json::field("id", &R::id), json::field("target", &R::target),
                            json::field("content", &R::content),
                            json::field("created_at", &R::created_at, json::TimestampCodec{}),
                            json::field("updated_at", &R::updated_at, json::TimestampCodec{}));
  }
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

  static constexpr std::string_view json_name = "MemorySuggestion";
  static constexpr auto json_fields() {
    using R = MemorySuggestion;
    return json::field_list(json::field("id", &R::id), json::field("target", &R::target),
                            json::field("content", &R::content),
                            json::field("reason", &R::reason).write_null(), json::field("status", &R::status),
                            json::field("created_at", &R::created_at, json::TimestampCodec{}));
  }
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

  static constexpr std::string_view json_name = "SkillSuggestion";
  static constexpr auto json_fields() {
    using R = SkillSuggestion;
    return json::field_list(json::field("id", &R::id), json::field("skill_id", &R::skill_id),
                            json::field("title", &R::title), json::field("content", &R::content),
                            json::field("reason", &R::reason).write_null(), json::field("status", &R::status),
                            json::field("created_at", &R::created_at, json::TimestampCodec{}));
  }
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

  static constexpr std::string_view json_name = "SessionSearchResult";
  static constexpr auto json_fields() {
    using R = SessionSearchResult;
    return json::field_list(json::field("session_id", &R::session_id),
                            json::field("title", &R::title).write_null(), json::field("cwd", &R::cwd),
                            json::field("kind", &R::kind), json::field("content", &R::content),
                            json::field("at", &R::at, json::TimestampCodec{}));
  }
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

  static constexpr std::string_view json_name = "AgenticArtifactRecord";
  static constexpr auto json_fields() {
    using R = AgenticArtifactRecord;
    return json::field_list(json::field("id", &R::id), json::field("kind", &R::kind),
                            json::field("scope", &R::scope), json::field("title", &R::title),
                            json::field("payload", &R::payload),
                            json::field("created_at", &R::created_at, json::TimestampCodec{}),
                            json::field("updated_at", &R::updated_at, json::TimestampCodec{}));
  }
};

// --- JSON forms ---

/// Pretty text of compact JSON `compact`: two spaces per level, one member
/// or element per line, ": " after keys, "{}"/"[]" when empty, no final
/// line feed. Member order is kept.
std::string pretty_from_compact(std::string_view compact);
/// The JSON value of compact JSON `compact` (objects then ordered by key).
/// `to_json_value`, which gives a record's, is in state/record_json_value.hpp.
using json::value_from_compact;

/// Compact text, keys in declaration order.
template <json::Record R>
std::string to_compact_json(const R& record) {
  return json::write_record(record);
}

/// Pretty text, keys in declaration order.
template <json::Record R>
std::string to_pretty_json(const R& record) {
  return pretty_from_compact(json::write_record(record));
}

}  // namespace kelvane::state
