// Agentic artifacts: the table agentic_artifacts. Payloads are stored as
// compact JSON text and read back as values; listings are capped at 200.

#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "state/local_state.hpp"
#include "state/state_detail.hpp"
#include "time/timestamp.hpp"

namespace kelvane::state {

namespace {

// This bounds listings only; the single-row lookups below carry their own LIMIT 1 or select by id.
constexpr std::uint64_t kArtifactListCap = 200;

// Expects a statement already bound and not yet stepped, and keeps the order the query gave. A row
// whose stored time does not parse makes parse_datetime throw, so the caller gets the exception
// and no partial list.
std::vector<AgenticArtifactRecord> read_artifacts(sqlite::Statement& stmt) {
  std::vector<AgenticArtifactRecord> out;
  while (stmt.step()) out.push_back(agentic_artifact_row(stmt));
  return out;
}

}  // namespace

// Columns are read by position, not by name: a SELECT that feeds this must list id, kind, scope,
// title, payload_json, created_at, updated_at in that order. The row must be one that step() has
// just produced.
AgenticArtifactRecord agentic_artifact_row(const sqlite::Statement& row) {
  AgenticArtifactRecord a;
  a.payload = parse_stored_json(row.column_text(4));
  a.id = row.column_text(0);
  a.kind = row.column_text(1);
  a.scope = row.column_text(2);
  a.title = row.column_text(3);
  a.created_at = parse_datetime(row.column_text(5));
  a.updated_at = parse_datetime(row.column_text(6));
  return a;
}

// A plain INSERT, so an id that is already stored breaks the primary key and fails instead of
// replacing the row. The connection is the caller's, so the insert belongs to whatever transaction
// is open on it.
void insert_artifact_on(sqlite::Connection& conn, const AgenticArtifactRecord& record) {
  auto stmt = conn.prepare(R"sql(
            INSERT INTO agentic_artifacts (id, kind, scope, title, payload_json, created_at, updated_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
            )sql");
  stmt.bind(1, record.id);
  stmt.bind(2, record.kind);
  stmt.bind(3, record.scope);
  stmt.bind(4, record.title);
  stmt.bind(5, json::dump_compact(record.payload));
  stmt.bind(6, format_datetime(record.created_at));
  stmt.bind(7, format_datetime(record.updated_at));
  stmt.run();
}

// Builds the record in memory only; storing it is left to the caller. The clock is read once for
// both times, so created_at equals updated_at until the first update.
AgenticArtifactRecord new_artifact(std::string_view kind, std::string_view scope, std::string_view title,
                                   nlohmann::json payload) {
  const auto now = time::now_utc();
  AgenticArtifactRecord record;
  record.id = ids::new_id(ids::prefix::kAgenticArtifact);
  record.kind = std::string(kind);
  record.scope = std::string(scope);
  record.title = std::string(title);
  record.payload = std::move(payload);
  record.created_at = now;
  record.updated_at = now;
  return record;
}

void import_artifact_on(sqlite::Connection& conn, std::string_view id, std::string_view kind,
                        std::string_view scope, std::string_view title, const nlohmann::json& payload,
                        std::string_view created_at, std::string_view updated_at) {
  // Times from outside are brought into the one stored form (text order is
  // time order); a time that does not read becomes the time of import, an
  // updated_at first falls back to the artifact's created_at.
  const auto now = time::now_utc();
  const auto created = time::parse_rfc3339_strict(created_at);
  const auto updated = time::parse_rfc3339_strict(updated_at);
  // For example, a created_at of 10:00 at offset +02:00 is kept as 08:00 UTC, and an unreadable
  // updated_at then becomes 08:00 UTC too. With both unreadable, both take the same `now`.
  const time::Timestamp created_ts = created ? created.value->utc : now;
  const time::Timestamp updated_ts = updated ? updated.value->utc : created_ts;
  // OR IGNORE makes a repeated import harmless: the stored row keeps its payload and times, and
  // the caller is not told that nothing was written.
  auto stmt = conn.prepare(
      "INSERT OR IGNORE INTO agentic_artifacts (id, kind, scope, title, payload_json, created_at, "
      "updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  stmt.bind(1, id);
  stmt.bind(2, kind);
  stmt.bind(3, scope);
  stmt.bind(4, title);
  stmt.bind(5, json::dump_compact(payload));
  stmt.bind(6, format_datetime(created_ts));
  stmt.bind(7, format_datetime(updated_ts));
  stmt.run();
}

// The returned record is the one built here, not read back from the table. When the insert throws,
// the caller gets no record and so never learns the unused id.
AgenticArtifactRecord LocalState::record_artifact_value(std::string_view kind, std::string_view scope,
                                                        std::string_view title,
                                                        nlohmann::json payload) const {
  AgenticArtifactRecord record = new_artifact(kind, scope, title, std::move(payload));
  auto conn = connect();
  insert_artifact_on(conn, record);
  return record;
}

// The text is stored as given, without parsing, so it must already be valid JSON: reads parse it
// again. An id that matches no row updates nothing and raises no error. created_at is left alone,
// while the new updated_at moves the artifact up in the listings.
void LocalState::update_artifact_text(std::string_view id, const std::optional<std::string>& title,
                                      const std::string& payload_text) const {
  const std::string stamp = now_text();
  auto conn = connect();
  // Without a title the column is left out of the statement, so the old title stays; an empty
  // string counts as given and overwrites it. The parameter numbers differ between the two
  // statements: the payload is ?3 here and ?2 below.
  if (title) {
    auto stmt = conn.prepare(
        "UPDATE agentic_artifacts SET title = ?2, payload_json = ?3, updated_at = ?4 WHERE id = ?1");
    stmt.bind(1, id);
    stmt.bind(2, *title);
    stmt.bind(3, payload_text);
    stmt.bind(4, stamp);
    stmt.run();
  } else {
    auto stmt = conn.prepare("UPDATE agentic_artifacts SET payload_json = ?2, updated_at = ?3 WHERE id = ?1");
    stmt.bind(1, id);
    stmt.bind(2, payload_text);
    stmt.bind(3, stamp);
    stmt.run();
  }
}

std::vector<AgenticArtifactRecord> LocalState::list_agentic_artifacts(const std::optional<std::string>& kind,
                                                                      std::uint64_t limit) const {
  // The minimum is taken before the cast, so a huge unsigned limit cannot turn negative, which
  // SQLite would read as no limit. 5000 becomes 200, 50 stays 50, and 0 gives an empty list.
  const auto capped = static_cast<std::int64_t>(std::min(limit, kArtifactListCap));
  auto conn = connect();
  if (kind) {
    auto stmt = conn.prepare(
        "SELECT id, kind, scope, title, payload_json, created_at, updated_at FROM agentic_artifacts WHERE "
        "kind = ?1 ORDER BY updated_at DESC LIMIT ?2");
    stmt.bind(1, *kind);
    stmt.bind(2, capped);
    return read_artifacts(stmt);
  }
  auto stmt = conn.prepare(
      "SELECT id, kind, scope, title, payload_json, created_at, updated_at FROM agentic_artifacts ORDER BY "
      "updated_at DESC LIMIT ?1");
  stmt.bind(1, capped);
  return read_artifacts(stmt);
}

std::optional<AgenticArtifactRecord> LocalState::latest_agentic_artifact(
    const std::optional<std::string>& kind) const {
  auto conn = connect();
  auto stmt = kind ? conn.prepare(
                         "SELECT id, kind, scope, title, payload_json, created_at, updated_at FROM "
                         "agentic_artifacts WHERE kind = ?1 ORDER BY updated_at DESC LIMIT 1")
                   : conn.prepare(
                         "SELECT id, kind, scope, title, payload_json, created_at, updated_at FROM "
                         "agentic_artifacts ORDER BY updated_at DESC LIMIT 1");
  // Only the statement with the kind filter has a parameter; binding to the other would be out of
  // range.
  if (kind) stmt.bind(1, *kind);
  if (!stmt.step()) return std::nullopt;
  return agentic_artifact_row(stmt);
}

// The id is the primary key, so one step settles it: either the single matching row or nothing.
std::optional<AgenticArtifactRecord> LocalState::get_agentic_artifact(std::string_view id) const {
  auto conn = connect();
  auto stmt = conn.prepare(
      "SELECT id, kind, scope, title, payload_json, created_at, updated_at FROM agentic_artifacts WHERE id = "
      "?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return agentic_artifact_row(stmt);
}

// Runs the import on a connection of its own; code that already holds one can call
// import_artifact_on directly.
void LocalState::import_agentic_artifact(std::string_view id, std::string_view kind, std::string_view scope,
                                         std::string_view title, const nlohmann::json& payload,
                                         std::string_view created_at, std::string_view updated_at) const {
  auto conn = connect();
  import_artifact_on(conn, id, kind, scope, title, payload, created_at, updated_at);
}

}  // namespace kelvane::state
