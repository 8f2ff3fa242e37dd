#pragma once
// Pieces shared by the state operations' sources; not for other modules.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"
#include "state/records.hpp"

namespace kelvane::state {

/// The current time as stored text.
std::string now_text();

/// A path's display text: its bytes as UTF-8, invalid sequences as U+FFFD.
std::string display_text(const std::filesystem::path& path);

/// `text` when it has at most `limit` bytes; otherwise its longest prefix of
/// at most `limit` bytes ending on a character boundary, then `marker`.
std::string cut_with_marker(std::string_view text, std::size_t limit, std::string_view marker);

/// Stored JSON text as a value. Throws a conversion error with the parser's
/// message when it does not parse.
nlohmann::json parse_stored_json(std::string_view text);

// Row readers: each reads one result row by position, in the column order of
// the SELECT statements of its operations, stored times through
// `parse_datetime`. A value that does not fit fails the read.

/// id, prompt, cwd, session_id, status, output, error, created_at, updated_at
RunRecord run_row(const sqlite::Statement& row);
/// id, name, prompt, cwd, status, run_id, created_at, updated_at
JobRecord job_row(const sqlite::Statement& row);
/// id, target, content, created_at, updated_at
MemoryEntry memory_row(const sqlite::Statement& row);
/// id, target, content, reason, status, created_at
MemorySuggestion suggestion_row(const sqlite::Statement& row);
/// id, skill_id, title, content, reason, status, created_at
SkillSuggestion skill_suggestion_row(const sqlite::Statement& row);
/// id, kind, scope, title, payload_json, created_at, updated_at
AgenticArtifactRecord agentic_artifact_row(const sqlite::Statement& row);

/// Brings the session search tables up to date on `conn`: creates the
/// full-text table, or rebuilds one made without prefix indexes keeping every
/// row; creates the session ordinals and owner chunks with their triggers
/// and fills them from the stored event rows. One transaction; does nothing
/// when all is current.
void migrate_session_search(sqlite::Connection& conn);

// Writers on an open connection, so that an import can run many of them in
// one transaction.

/// Stores one memory entry of normalised `target` with its id and times
/// (times brought into the stored form; one that does not read becomes
/// now), unless it would take the target past `char_limit` characters, in
/// which case a warning is logged and nothing is stored.
void import_memory_on(sqlite::Connection& conn, std::string_view id, const std::string& target,
                      std::string_view content, std::string_view created_at, std::string_view updated_at,
                      std::uint64_t char_limit);
/// A new artifact record with a fresh "ag_" id, stamped now.
AgenticArtifactRecord new_artifact(std::string_view kind, std::string_view scope, std::string_view title,
                                   nlohmann::json payload);
/// Inserts `record` (a plain insert: an existing id fails).
void insert_artifact_on(sqlite::Connection& conn, const AgenticArtifactRecord& record);
/// Inserts an artifact that keeps its id, unless the id is already stored.
void import_artifact_on(sqlite::Connection& conn, std::string_view id, std::string_view kind,
                        std::string_view scope, std::string_view title, const nlohmann::json& payload,
                        std::string_view created_at, std::string_view updated_at);

}  // namespace kelvane::state
