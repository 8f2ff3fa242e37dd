// Memory and skill suggestions: the tables memory_suggestions and
// skill_suggestions. A partial unique index keeps one pending suggestion per
// target (or skill id) and content.

#include <limits>

#include "ids/ids.hpp"
#include "skills/skills.hpp"
#include "state/local_state.hpp"
#include "state/state_detail.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::state {

namespace {

// Turns a missing or blank reason into no reason at all, so both are stored alike: "  too long "
// becomes "too long", while "   " becomes nullopt.
std::optional<std::string> trimmed_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::nullopt;
  const std::string_view t = text::trim(*reason);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Gives the text written to the status column. Together with "pending" and "expired" these are the
// values this code stores there, and the SQL below compares that text literally, so a changed
// spelling here would no longer fit rows already in the database.
const char* status_of(Resolution resolution) {
  return resolution == Resolution::Apply ? "applied" : "rejected";
}

}  // namespace

// Reads columns by position, so a SELECT handed to this function must list id, target, content,
// reason, status, created_at in exactly that order. The statement must already stand on a row,
// that is, `step()` has returned true.
MemorySuggestion suggestion_row(const sqlite::Statement& row) {
  MemorySuggestion s;
  s.id = row.column_text(0);
  s.target = row.column_text(1);
  s.content = row.column_text(2);
  s.reason = row.column_optional_text(3);
  s.status = row.column_text(4);
  s.created_at = parse_datetime(row.column_text(5));
  return s;
}

// The counterpart for skills, with title as an extra column: content, reason, status and
// created_at each sit one position later than in `suggestion_row`, and a SELECT written for one
// reader does not fit the other.
SkillSuggestion skill_suggestion_row(const sqlite::Statement& row) {
  SkillSuggestion s;
  s.id = row.column_text(0);
  s.skill_id = row.column_text(1);
  s.title = row.column_text(2);
  s.content = row.column_text(3);
  s.reason = row.column_optional_text(4);
  s.status = row.column_text(5);
  s.created_at = parse_datetime(row.column_text(6));
  return s;
}

// The values are cleaned and checked before a connection is opened, so a refused suggestion does
// not touch the database. Target and content are compared in their cleaned form: " likes tea " and
// "likes tea" for the same target end up as one pending row.
MemorySuggestion LocalState::suggest_memory(std::string_view target, std::string_view content,
                                            const std::optional<std::string>& reason) const {
  MemorySuggestion s;
  s.target = normalize_target(target);
  s.content = std::string(text::trim(content));
  if (s.content.empty()) throw Error("memory suggestion content cannot be empty");
  // This id is used only if the row is really inserted; when an equal pending suggestion exists,
  // it is dropped in favour of the stored one.
  s.id = ids::new_id(ids::prefix::kMemorySuggestion);
  s.reason = trimmed_reason(reason);
  s.status = "pending";
  s.created_at = time::now_utc();

  auto conn = connect();
  // Insert and read-back in one write transaction: an equal pending row that
  // stopped the insert is still there when it is read.
  sqlite::Transaction tx(conn, sqlite::TransactionKind::Immediate);
  {
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO memory_suggestions (id, target, content, reason, status, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, s.id);
    insert.bind(2, s.target);
    insert.bind(3, s.content);
    insert.bind(4, s.reason);
    insert.bind(5, s.status);
    insert.bind(6, format_datetime(s.created_at));
    insert.run();
  }
  // No changed row means that OR IGNORE skipped the insert. Since the unique index covers pending
  // rows only, a suggestion that was applied, rejected or expired earlier does not block the same
  // content from being suggested again.
  if (conn.changes() == 0) {
    auto select = conn.prepare(
        "SELECT id, target, content, reason, status, created_at FROM memory_suggestions WHERE target = ?1 "
        "AND "
        "content = ?2 AND status = 'pending'");
    select.bind(1, s.target);
    select.bind(2, s.content);
    // OR IGNORE also skips on other constraint conflicts, such as an id already in use. Then no
    // equal pending row need exist, and this error keeps the caller from receiving a suggestion
    // that was not stored.
    if (!select.step()) throw Error("memory suggestion was neither stored nor found");
    // Replaces the whole value, so the caller gets the id, reason and creation time of the earlier
    // suggestion, and the reason passed in this time is lost.
    s = suggestion_row(select);
  }
  tx.commit();
  return s;
}

// Works as `suggest_memory` does, with the cleaned skill id in place of the target. The title is
// required but is no part of what makes two suggestions equal.
SkillSuggestion LocalState::suggest_skill(std::string_view skill_id, std::string_view title,
                                          std::string_view content,
                                          const std::optional<std::string>& reason) const {
  SkillSuggestion s;
  // From here on only the cleaned id counts: it is what is stored and what the duplicate lookup
  // compares, so two spellings that clean to the same id share one pending row.
  s.skill_id = skills::sanitize_skill_id(skill_id);
  s.title = std::string(text::trim(title));
  if (s.title.empty()) throw Error("skill suggestion title cannot be empty");
  s.content = std::string(text::trim(content));
  if (s.content.empty()) throw Error("skill suggestion content cannot be empty");
  s.id = ids::new_id(ids::prefix::kSkillSuggestion);
  s.reason = trimmed_reason(reason);
  s.status = "pending";
  s.created_at = time::now_utc();

  auto conn = connect();
  sqlite::Transaction tx(conn, sqlite::TransactionKind::Immediate);
  {
    auto insert = conn.prepare(
        "INSERT OR IGNORE INTO skill_suggestions (id, skill_id, title, content, reason, status, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, s.id);
    insert.bind(2, s.skill_id);
    insert.bind(3, s.title);
    insert.bind(4, s.content);
    insert.bind(5, s.reason);
    insert.bind(6, s.status);
    insert.bind(7, format_datetime(s.created_at));
    insert.run();
  }
  // The lookup goes by skill id and content alone. If "Deploy" is pending and the same content
  // arrives titled "Release", the result still carries the title "Deploy".
  if (conn.changes() == 0) {
    auto select = conn.prepare(
        "SELECT id, skill_id, title, content, reason, status, created_at FROM skill_suggestions WHERE "
        "skill_id = "
        "?1 AND content = ?2 AND status = 'pending'");
    select.bind(1, s.skill_id);
    select.bind(2, s.content);
    if (!select.step()) throw Error("skill suggestion was neither stored nor found");
    SkillSuggestion stored;
    stored.id = select.column_text(0);
    stored.skill_id = select.column_text(1);
    stored.title = select.column_text(2);
    stored.content = select.column_text(3);
    stored.reason = select.column_optional_text(4);
    stored.status = select.column_text(5);
    const auto created = time::parse_rfc3339_strict(select.column_text(6));
    stored.created_at = created ? created.value->utc : time::now_utc();
    s = std::move(stored);
  }
  tx.commit();
  return s;
}

// The order comes from comparing created_at in the database as it was written by
// `format_datetime`, so a change to that format would also affect the sorting here.
std::vector<MemorySuggestion> LocalState::list_memory_suggestions() const {
  auto conn = connect();
  auto stmt = conn.prepare(
      "SELECT id, target, content, reason, status, created_at FROM memory_suggestions WHERE status = "
      "'pending' "
      "ORDER BY created_at ASC");
  std::vector<MemorySuggestion> out;
  while (stmt.step()) out.push_back(suggestion_row(stmt));
  return out;
}

std::vector<SkillSuggestion> LocalState::list_skill_suggestions() const {
  auto conn = connect();
  auto stmt = conn.prepare(
      "SELECT id, skill_id, title, content, reason, status, created_at FROM skill_suggestions WHERE status = "
      "'pending' ORDER BY created_at ASC");
  std::vector<SkillSuggestion> out;
  while (stmt.step()) out.push_back(skill_suggestion_row(stmt));
  return out;
}

// Works in two stages: the suggestion is read and marked inside the block, then its copy is added
// to the memory. An unknown id throws before anything is written.
std::optional<MemoryEntry> LocalState::resolve_memory_suggestion(std::string_view id, Resolution resolution,
                                                                 std::uint64_t user_char_limit,
                                                                 std::uint64_t memory_char_limit) const {
  // Declared outside the block because the values are needed after the connection and its
  // statements are gone; the block releases them before `add_memory` runs.
  MemorySuggestion s;
  {
    auto conn = connect();
    auto select = conn.prepare(
        "SELECT id, target, content, reason, status, created_at FROM memory_suggestions WHERE id = ?1");
    select.bind(1, id);
    if (!select.step()) throw Error("memory suggestion '" + std::string(id) + "' not found");
    s = suggestion_row(select);
    auto update = conn.prepare("UPDATE memory_suggestions SET status = ?2 WHERE id = ?1");
    update.bind(1, id);
    update.bind(2, status_of(resolution));
    update.run();
  }
  if (resolution == Resolution::Reject) return std::nullopt;
  // The target picks the limit: a suggestion for "user" is added under `user_char_limit`, one for
  // another target under `memory_char_limit`. The target was normalized when it was stored, so the
  // plain comparison is enough.
  return add_memory(s.target, s.content, s.target == "user" ? user_char_limit : memory_char_limit);
}

// The row is copied before the update, which is why the returned status is the earlier one, for
// instance "pending" although the row now says "applied".
SkillSuggestion LocalState::resolve_skill_suggestion(std::string_view id, Resolution resolution) const {
  auto conn = connect();
  auto select = conn.prepare(
      "SELECT id, skill_id, title, content, reason, status, created_at FROM skill_suggestions WHERE id = ?1");
  select.bind(1, id);
  if (!select.step()) throw Error("skill suggestion '" + std::string(id) + "' not found");
  SkillSuggestion s = skill_suggestion_row(select);
  auto update = conn.prepare("UPDATE skill_suggestions SET status = ?2 WHERE id = ?1");
  update.bind(1, id);
  update.bind(2, status_of(resolution));
  update.run();
  return s;
}

// Turns the age into a cut-off time and marks pending rows created before it in both tables. The
// rows stay in place with the status "expired", which takes them out of the listings and out of
// the duplicate check.
std::uint64_t LocalState::expire_stale_suggestions(std::int64_t days) const {
  // The cut-off is clamped to the representable range: a number of days
  // reaching past it expires everything (negative) or nothing (positive).
  using std::chrono::nanoseconds;
  const __int128 now_ns = time::now_utc().time_since_epoch().count();
  // With 30 days the cut-off lies 2,592,000 seconds before now. The product needs 128 bits: in
  // 64-bit nanoseconds it would overflow from 106,752 days on.
  __int128 cutoff_ns = now_ns - static_cast<__int128>(days) * 86400 * 1000000000;
  // Two days inside the limits keep the date arithmetic of formatting clear
  // of overflow; no stored time lies that far out.
  constexpr __int128 kMargin = static_cast<__int128>(2) * 86400 * 1000000000;
  const __int128 lo = std::numeric_limits<nanoseconds::rep>::min() + kMargin;
  const __int128 hi = std::numeric_limits<nanoseconds::rep>::max() - kMargin;
  // After both clamps the value fits the 64-bit count again, so the narrowing cast below loses
  // nothing.
  if (cutoff_ns < lo) cutoff_ns = lo;
  if (cutoff_ns > hi) cutoff_ns = hi;
  const std::string cutoff =
      format_datetime(time::Timestamp(nanoseconds(static_cast<nanoseconds::rep>(cutoff_ns))));

  auto conn = connect();
  std::uint64_t expired = 0;
  // The comparison is strict, so a row created exactly at the cut-off stays pending. Both sides
  // are text from `format_datetime`; a row written in another format might compare wrongly.
  for (const char* sql : {"UPDATE memory_suggestions SET status = 'expired' WHERE status = 'pending' AND "
                          "created_at < ?1",
                          "UPDATE skill_suggestions SET status = 'expired' WHERE status = 'pending' AND "
                          "created_at < ?1"}) {
    auto stmt = conn.prepare(sql);
    stmt.bind(1, cutoff);
    stmt.run();
    // `changes()` tells only about the latest statement, so it has to be added after each run: two
    // memory suggestions and one skill suggestion give 3.
    expired += static_cast<std::uint64_t>(conn.changes());
  }
  return expired;
}

}  // namespace kelvane::state
