/*
 * Gives each state record a compile-time table that pairs JSON keys with the record's members, and
 * two writers built on those tables. A specialisation of `RecordTraits` is what lets the JSON
 * layer write a record: `fields()` lists the keys in output order, `write_null()` marks an
 * optional that appears as null, and `TimestampCodec` handles the times. `to_compact_json` writes
 * straight from the table, and `to_pretty_json` lays that same compact text out again, so both
 * forms agree on keys, order and nulls. A member missing from its table is missing from both.
 */
#pragma once
// The field tables of the state records (records.hpp) and their compact and
// pretty text forms, apart from the records so that the many files that only
// pass records on do not compile the record codecs.

#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/timestamp_codec.hpp"
#include "state/records.hpp"

// The three optionals differ on purpose: a run just made by `create_run` is written with
// "output":null and "error":null but with no "session_id" key at all.
template <>
struct kelvane::json::RecordTraits<kelvane::state::RunRecord> {
  static constexpr std::string_view name = "RunRecord";
  static constexpr auto fields() {
    using R = kelvane::state::RunRecord;
    return field_list(field("id", &R::id), field("prompt", &R::prompt), field("cwd", &R::cwd),
                      field("session_id", &R::session_id), field("status", &R::status),
                      field("output", &R::output).write_null(), field("error", &R::error).write_null(),
                      field("created_at", &R::created_at, TimestampCodec{}),
                      field("updated_at", &R::updated_at, TimestampCodec{}));
  }
};

// `run_id` stays null in the text until `RunStore::link_job_run` has tied the job to a run.
template <>
struct kelvane::json::RecordTraits<kelvane::state::JobRecord> {
  static constexpr std::string_view name = "JobRecord";
  static constexpr auto fields() {
    using R = kelvane::state::JobRecord;
    return field_list(field("id", &R::id), field("name", &R::name), field("prompt", &R::prompt),
                      field("cwd", &R::cwd), field("status", &R::status),
                      field("run_id", &R::run_id).write_null(),
                      field("created_at", &R::created_at, TimestampCodec{}),
                      field("updated_at", &R::updated_at, TimestampCodec{}));
  }
};

// `event` is embedded as a JSON value, so a reader sees an object for an event that was stored
// whole and a string for one whose stored text did not parse. `id` is a number here, while the
// other records that have an id carry it as text.
template <>
struct kelvane::json::RecordTraits<kelvane::state::RunEventRecord> {
  static constexpr std::string_view name = "RunEventRecord";
  static constexpr auto fields() {
    using R = kelvane::state::RunEventRecord;
    return field_list(field("id", &R::id), field("run_id", &R::run_id), field("at", &R::at, TimestampCodec{}),
                      field("event", &R::event));
  }
};

// No member is optional, so the five keys are present in every written entry.
template <>
struct kelvane::json::RecordTraits<kelvane::state::MemoryEntry> {
  static constexpr std::string_view name = "MemoryEntry";
  static constexpr auto fields() {
    using R = kelvane::state::MemoryEntry;
    return field_list(field("id", &R::id), field("target", &R::target), field("content", &R::content),
                      field("created_at", &R::created_at, TimestampCodec{}),
                      field("updated_at", &R::updated_at, TimestampCodec{}));
  }
};

// `reason` is the one optional, shown as null when none was given. There is no "updated_at"
// because the record keeps no time of a status change.
template <>
struct kelvane::json::RecordTraits<kelvane::state::MemorySuggestion> {
  static constexpr std::string_view name = "MemorySuggestion";
  static constexpr auto fields() {
    using R = kelvane::state::MemorySuggestion;
    return field_list(field("id", &R::id), field("target", &R::target), field("content", &R::content),
                      field("reason", &R::reason).write_null(), field("status", &R::status),
                      field("created_at", &R::created_at, TimestampCodec{}));
  }
};

// Names the skill by `skill_id`, apart from the suggestion's own `id`; a missing `reason` is
// written as null.
template <>
struct kelvane::json::RecordTraits<kelvane::state::SkillSuggestion> {
  static constexpr std::string_view name = "SkillSuggestion";
  static constexpr auto fields() {
    using R = kelvane::state::SkillSuggestion;
    return field_list(field("id", &R::id), field("skill_id", &R::skill_id), field("title", &R::title),
                      field("content", &R::content), field("reason", &R::reason).write_null(),
                      field("status", &R::status), field("created_at", &R::created_at, TimestampCodec{}));
  }
};

// A hit has no id of its own: `session_id` says where it was found, so several hits may share one.
// An untitled session gives "title":null.
template <>
struct kelvane::json::RecordTraits<kelvane::state::SessionSearchResult> {
  static constexpr std::string_view name = "SessionSearchResult";
  static constexpr auto fields() {
    using R = kelvane::state::SessionSearchResult;
    return field_list(field("session_id", &R::session_id), field("title", &R::title).write_null(),
                      field("cwd", &R::cwd), field("kind", &R::kind), field("content", &R::content),
                      field("at", &R::at, TimestampCodec{}));
  }
};

// `payload` goes in as nested JSON rather than as a quoted string, so a reader need not parse it a
// second time.
template <>
struct kelvane::json::RecordTraits<kelvane::state::AgenticArtifactRecord> {
  static constexpr std::string_view name = "AgenticArtifactRecord";
  static constexpr auto fields() {
    using R = kelvane::state::AgenticArtifactRecord;
    return field_list(field("id", &R::id), field("kind", &R::kind), field("scope", &R::scope),
                      field("title", &R::title), field("payload", &R::payload),
                      field("created_at", &R::created_at, TimestampCodec{}),
                      field("updated_at", &R::updated_at, TimestampCodec{}));
  }
};

namespace kelvane::state {

/// Compact text, keys in declaration order.
template <json::Record R>
std::string to_compact_json(const R& record) {
  return json::write_record(record);
}

/// Pretty text, keys in declaration order.
template <json::Record R>
std::string to_pretty_json(const R& record) {
  // The record is written compact first and then parsed and laid out again. That costs a second
  // pass, but leaves one place that decides keys and nulls.
  return pretty_from_compact(json::write_record(record));
}

}  // namespace kelvane::state
