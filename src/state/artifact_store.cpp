// Agentic artifacts: the table agentic_artifacts. Payloads are stored as
// compact JSON text and read back as values; listings are capped at 200.
// The table agentic_artifact_imports holds the ids of those brought in from
// outside, so that the file format of an export stays as it is.

#include "state/artifact_store.hpp"

#include <cstddef>

#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "state/state_detail.hpp"
#include "time/timestamp.hpp"

namespace kelvane::state {

namespace {

// Bounds list_agentic_artifacts only; the listing by status has no limit.
constexpr std::uint64_t kArtifactListCap = 200;

// The column names and the member pointers pair up by position, so a column added or moved in one
// list must change in the other. The payload member belongs to payload_json.
constexpr auto kArtifactTable = table<AgenticArtifactRecord>(
    "agentic_artifacts", "id, kind, scope, title, payload_json, created_at, updated_at",
    &AgenticArtifactRecord::id, &AgenticArtifactRecord::kind, &AgenticArtifactRecord::scope,
    &AgenticArtifactRecord::title, &AgenticArtifactRecord::payload, &AgenticArtifactRecord::created_at,
    &AgenticArtifactRecord::updated_at);

// The one place that fills a record field by field, shared by new and imported artifacts.
AgenticArtifactRecord artifact_record(std::string_view id, std::string_view kind, std::string_view scope,
                                      std::string_view title, json::Data payload, time::Timestamp created_at,
                                      time::Timestamp updated_at) {
  AgenticArtifactRecord record;
  record.id = std::string(id);
  record.kind = std::string(kind);
  record.scope = std::string(scope);
  record.title = std::string(title);
  record.payload = std::move(payload);
  record.created_at = created_at;
  record.updated_at = updated_at;
  return record;
}

}  // namespace

json::Data detail::payload_of_compact(std::string_view compact) {
  // The text is our own, so its depth is whatever the record nests.
  json::ParseOptions options;
  // The largest value of size_t, which in effect lifts the nesting limit, so that a deeply nested
  // payload that was stored can also be read back.
  options.max_depth = static_cast<std::size_t>(-1);
  return json::to_data(json::parse(compact, options));
}

// An id that is already in the table is an error here, unlike on import. Works on a connection the
// caller holds, so it can be combined with other statements on it.
void insert_artifact_on(PooledConnection& conn, const AgenticArtifactRecord& record) {
  insert_row<kArtifactTable>(conn, record, OnConflict::Fail);
}

// Builds the record with a fresh id but does not store it; insert_artifact_on does that.
AgenticArtifactRecord new_artifact(std::string_view kind, std::string_view scope, std::string_view title,
                                   json::Data payload) {
  // Read once, so that a new artifact's two times are equal.
  const auto now = time::now_utc();
  return artifact_record(ids::new_id(ids::prefix::kAgenticArtifact), kind, scope, title, std::move(payload),
                         now, now);
}

// Returns whether a row was added. An artifact whose id exists already is left untouched and gives
// false. The import mark is not written here; that is the work of mark_artifact_imported_on, and
// until it runs the artifact counts as local.
bool import_artifact_on(PooledConnection& conn, std::string_view id, std::string_view kind,
                        std::string_view scope, std::string_view title, const nlohmann::json& payload,
                        std::string_view created_at, std::string_view updated_at) {
  // Times from outside are brought into the one stored form (text order is
  // time order); a time that does not read becomes the time of import, an
  // updated_at first falls back to the artifact's created_at.
  const auto now = time::now_utc();
  const auto created = time::parse_rfc3339_strict(created_at);
  const auto updated = time::parse_rfc3339_strict(updated_at);
  const time::Timestamp created_ts = created ? created.value->utc : now;
  // With both times unreadable, both become the time of import; with only updated_at unreadable,
  // it equals created_at.
  const time::Timestamp updated_ts = updated ? updated.value->utc : created_ts;
  insert_row<kArtifactTable>(conn, artifact_record(id, kind, scope, title, payload, created_ts, updated_ts),
                             OnConflict::Ignore);
  // SQLite counts the rows of the latest insert, and an ignored one counts zero. No other write
  // may come between the insert and this line on the same connection.
  return conn.connection().changes() != 0;
}

// Marking an id a second time is ignored, so the first imported_at stays.
void mark_artifact_imported_on(PooledConnection& conn, std::string_view id) {
  sqlite::Statement& stmt = conn.statement(
      "INSERT OR IGNORE INTO agentic_artifact_imports (artifact_id, imported_at) VALUES (?1, ?2)");
  stmt.bind(1, id);
  stmt.bind(2, now_text());
  stmt.run();
}

AgenticArtifactRecord ArtifactStore::record_artifact_value(std::string_view kind, std::string_view scope,
                                                           std::string_view title, json::Data payload) const {
  // The record is complete before a connection is leased, so the lease covers only the insert. The
  // caller gets this same record back and learns the new id from it.
  AgenticArtifactRecord record = new_artifact(kind, scope, title, std::move(payload));
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  insert_artifact_on(conn, record);
  return record;
}

// Stores payload_text exactly as given, without parsing it, so the caller must pass compact JSON.
// No title means the old one stays, while an empty string replaces it. The creation time is kept,
// and an unknown id changes nothing and raises no error.
void ArtifactStore::update_artifact_text(std::string_view id, const std::optional<std::string>& title,
                                         const std::string& payload_text) const {
  // The queries sort by updated_at, so the new stamp moves the artifact to the front of the
  // listings.
  const std::string stamp = now_text();
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  if (title) {
    // The numbered parameters let ?1 be the id in both statements although it comes last in the
    // text; the bind numbers below follow the numbers, not the order of appearance.
    sqlite::Statement& stmt = conn.statement(
        "UPDATE agentic_artifacts SET title = ?2, payload_json = ?3, updated_at = ?4 WHERE id = ?1");
    stmt.bind(1, id);
    stmt.bind(2, *title);
    stmt.bind(3, payload_text);
    stmt.bind(4, stamp);
    stmt.run();
  } else {
    sqlite::Statement& stmt =
        conn.statement("UPDATE agentic_artifacts SET payload_json = ?2, updated_at = ?3 WHERE id = ?1");
    stmt.bind(1, id);
    stmt.bind(2, payload_text);
    stmt.bind(3, stamp);
    stmt.run();
  }
}

// Removing an id that does not exist is not an error.
void ArtifactStore::remove_agentic_artifact(std::string_view id) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement("DELETE FROM agentic_artifacts WHERE id = ?1");
  stmt.bind(1, id);
  stmt.run();
  // The mark goes too; a leftover one would make a later artifact with the same id count as
  // imported.
  sqlite::Statement& mark = conn.statement("DELETE FROM agentic_artifact_imports WHERE artifact_id = ?1");
  mark.bind(1, id);
  mark.run();
}

bool ArtifactStore::is_imported_agentic_artifact(std::string_view id) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement("SELECT 1 FROM agentic_artifact_imports WHERE artifact_id = ?1");
  stmt.bind(1, id);
  // The row's content does not matter, only whether there is one.
  const bool marked = stmt.step();
  // A SQLite statement that has been stepped keeps its read open until it is reset, and this one
  // stops at the first row.
  stmt.reset();
  return marked;
}

// One of four fixed queries is chosen by whether a kind is given and whether only local artifacts
// are wanted. A limit of 500 gives at most 200 rows, and a limit of 0 gives none.
std::vector<AgenticArtifactRecord> ArtifactStore::list_agentic_artifacts(
    const std::optional<std::string>& kind, std::uint64_t limit, ArtifactOrigin origin) const {
  static constexpr auto kOfKind =
      select_text<kArtifactTable>(" WHERE kind = ?1 ORDER BY updated_at DESC LIMIT ?2");
  static constexpr auto kAll = select_text<kArtifactTable>(" ORDER BY updated_at DESC LIMIT ?1");
  // Local means having no row in the import table. The ids there must not be NULL, since in SQL a
  // NULL inside NOT IN keeps the condition from ever being true.
  static constexpr auto kLocalOfKind = select_text<kArtifactTable>(
      " WHERE kind = ?1 AND id NOT IN (SELECT artifact_id FROM agentic_artifact_imports)"
      " ORDER BY updated_at DESC LIMIT ?2");
  static constexpr auto kLocalAll = select_text<kArtifactTable>(
      " WHERE id NOT IN (SELECT artifact_id FROM agentic_artifact_imports) ORDER BY updated_at DESC LIMIT "
      "?1");
  const bool local = origin == ArtifactOrigin::Local;
  // The cap comes before the cast: a huge unsigned limit cast first could turn negative, and
  // SQLite takes a negative LIMIT as no limit.
  const auto capped = static_cast<std::int64_t>(std::min(limit, kArtifactListCap));
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = local ? prepare_filtered(conn, kind, kLocalOfKind, kLocalAll)
                                  : prepare_filtered(conn, kind, kOfKind, kAll);
  // With a kind, ?1 is the kind and the limit is ?2; without one, the limit is the only parameter.
  stmt.bind(kind ? 2 : 1, capped);
  return read_all<kArtifactTable>(stmt);
}

// The same choice among four queries as in list_agentic_artifacts, with the limit of one row
// written into the text, so nothing is bound here after prepare_filtered.
std::optional<AgenticArtifactRecord> ArtifactStore::latest_agentic_artifact(
    const std::optional<std::string>& kind, ArtifactOrigin origin) const {
  static constexpr auto kOfKind =
      select_text<kArtifactTable>(" WHERE kind = ?1 ORDER BY updated_at DESC LIMIT 1");
  static constexpr auto kAll = select_text<kArtifactTable>(" ORDER BY updated_at DESC LIMIT 1");
  static constexpr auto kLocalOfKind = select_text<kArtifactTable>(
      " WHERE kind = ?1 AND id NOT IN (SELECT artifact_id FROM agentic_artifact_imports)"
      " ORDER BY updated_at DESC LIMIT 1");
  static constexpr auto kLocalAll = select_text<kArtifactTable>(
      " WHERE id NOT IN (SELECT artifact_id FROM agentic_artifact_imports) ORDER BY updated_at DESC LIMIT 1");
  const bool local = origin == ArtifactOrigin::Local;
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = local ? prepare_filtered(conn, kind, kLocalOfKind, kLocalAll)
                                  : prepare_filtered(conn, kind, kOfKind, kAll);
  return read_next<kArtifactTable>(stmt);
}

// Takes no origin, so imported and local artifacts are both found.
std::optional<AgenticArtifactRecord> ArtifactStore::get_agentic_artifact(std::string_view id) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  return read_by_id<kArtifactTable>(conn, id);
}

// A payload that is not JSON text (damaged by hand) reads as having no
// members here rather than failing the whole query.
std::optional<AgenticArtifactRecord> ArtifactStore::find_agentic_artifact_by_payload_id(
    std::string_view kind, std::string_view payload_id, ArtifactOrigin origin) const {
  // Compares the "id" member inside the payload, not the row's own id. The CASE matters because
  // json_extract raises an error on malformed text; with it such a row gives NULL, which equals
  // nothing. A numeric id such as 5 does not match the text "5". Of several matches the latest
  // updated one wins.
  static constexpr auto kByPayloadId = select_text<kArtifactTable>(
      " WHERE kind = ?1 AND CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.id') END "
      "= ?2 ORDER BY updated_at DESC LIMIT 1");
  static constexpr auto kLocalByPayloadId = select_text<kArtifactTable>(
      " WHERE kind = ?1 AND CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.id') END "
      "= ?2 AND id NOT IN (SELECT artifact_id FROM agentic_artifact_imports) ORDER BY updated_at DESC LIMIT "
      "1");
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt =
      origin == ArtifactOrigin::Local ? conn.statement(kLocalByPayloadId) : conn.statement(kByPayloadId);
  stmt.bind(1, kind);
  stmt.bind(2, payload_id);
  std::optional<AgenticArtifactRecord> found = read_next<kArtifactTable>(stmt);
  // Ends the read before the lease is given back.
  stmt.reset();
  return found;
}

std::vector<AgenticArtifactRecord> ArtifactStore::list_agentic_artifacts_by_status(
    std::string_view kind, std::string_view status, ArtifactOrigin origin) const {
  // A payload without a "status" member gives NULL and is left out, whatever status is asked for.
  // Every match is returned, so the result grows with the table.
  static constexpr auto kByStatus = select_text<kArtifactTable>(
      " WHERE kind = ?1 AND CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.status') "
      "END = ?2 ORDER BY updated_at DESC");
  static constexpr auto kLocalByStatus = select_text<kArtifactTable>(
      " WHERE kind = ?1 AND CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.status') "
      "END = ?2 AND id NOT IN (SELECT artifact_id FROM agentic_artifact_imports) ORDER BY updated_at DESC");
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt =
      origin == ArtifactOrigin::Local ? conn.statement(kLocalByStatus) : conn.statement(kByStatus);
  stmt.bind(1, kind);
  stmt.bind(2, status);
  return read_all<kArtifactTable>(stmt);
}

void ArtifactStore::import_agentic_artifact(std::string_view id, std::string_view kind,
                                            std::string_view scope, std::string_view title,
                                            const nlohmann::json& payload, std::string_view created_at,
                                            std::string_view updated_at) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  // The result is dropped, so a caller that must know whether the artifact was new, or that wants
  // it marked as imported, has to use the functions on a connection instead.
  import_artifact_on(conn, id, kind, scope, title, payload, created_at, updated_at);
}

}  // namespace kelvane::state
