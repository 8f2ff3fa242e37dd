// Memory and skill suggestions: the tables memory_suggestions and
// skill_suggestions. A partial unique index keeps one pending suggestion per
// target (or skill id) and content.

#include "state/suggestion_store.hpp"

#include <limits>
#include <utility>

#include "ids/ids.hpp"
#include "skills/skills.hpp"
#include "state/memory_store.hpp"
#include "state/state_detail.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::state {

namespace {

std::optional<std::string> trimmed_reason(const std::optional<std::string>& reason) {
  if (!reason) return std::nullopt;
  const std::string_view t = text::trim(*reason);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

/// Runs `check` (the checks of the suggested values); its error is marked
/// as a refusal of the suggestion.
template <class F>
auto checked_values(F&& check) {
  try {
    return std::forward<F>(check)();
  } catch (Error& e) {
    e.add_marker(RefusedSuggestion{});
    throw;
  }
}

const char* status_of(Resolution resolution) {
  return resolution == Resolution::Apply ? "applied" : "rejected";
}

constexpr auto kMemorySuggestionTable = table<MemorySuggestion>(
    "memory_suggestions", "id, target, content, reason, status, created_at", &MemorySuggestion::id,
    &MemorySuggestion::target, &MemorySuggestion::content, &MemorySuggestion::reason,
    &MemorySuggestion::status, &MemorySuggestion::created_at);

constexpr auto kSkillSuggestionTable = table<SkillSuggestion>(
    "skill_suggestions", "id, skill_id, title, content, reason, status, created_at", &SkillSuggestion::id,
    &SkillSuggestion::skill_id, &SkillSuggestion::title, &SkillSuggestion::content, &SkillSuggestion::reason,
    &SkillSuggestion::status, &SkillSuggestion::created_at);

/// What tells one kind of suggestion from the other.
template <class Record>
struct SuggestionKind {
  /// "memory suggestion", "skill suggestion": the start of its messages.
  std::string_view noun;
  std::string_view id_prefix;
  /// Pending suggestions are unique in this member and content (a partial
  /// unique index); `pending` selects the one of a key (?1, ?2).
  std::string Record::*key;
  std::string_view pending;
  /// Whether a stored time of a pending suggestion found instead reads as
  /// now; otherwise it fails the call.
  bool damaged_time_reads_as_now;
};

constexpr auto kPendingMemorySuggestion =
    select_text<kMemorySuggestionTable>(" WHERE target = ?1 AND content = ?2 AND status = 'pending'");
constexpr SuggestionKind<MemorySuggestion> kMemorySuggestionKind{
    "memory suggestion", ids::prefix::kMemorySuggestion, &MemorySuggestion::target, kPendingMemorySuggestion,
    false};

constexpr auto kPendingSkillSuggestion =
    select_text<kSkillSuggestionTable>(" WHERE skill_id = ?1 AND content = ?2 AND status = 'pending'");
constexpr SuggestionKind<SkillSuggestion> kSkillSuggestionKind{
    "skill suggestion", ids::prefix::kSkillSuggestion, &SkillSuggestion::skill_id, kPendingSkillSuggestion,
    true};

/// Stores `s` as a new pending suggestion with a fresh id, the trimmed
/// `reason` and the current time; when a pending one of the same key is
/// stored already, returns that one instead.
template <const auto& T>
RecordOf<T> store_suggestion(const LocalState& state, const SuggestionKind<RecordOf<T>>& kind, RecordOf<T> s,
                             const std::optional<std::string>& reason) {
  s.id = ids::new_id(kind.id_prefix);
  s.reason = trimmed_reason(reason);
  s.status = "pending";
  s.created_at = time::now_utc();

  const ConnectionLease lease = state.lease_connection();
  PooledConnection& conn = *lease;
  // Insert and read-back in one write transaction: an equal pending row that
  // stopped the insert is still there when it is read.
  sqlite::Transaction tx(conn.connection(), sqlite::TransactionKind::Immediate);
  const std::string not_found = std::string(kind.noun) + " was neither stored nor found";
  const ReadBack read_back{kind.pending, not_found,
                           kind.damaged_time_reads_as_now ? std::optional(s.created_at) : std::nullopt};
  s = insert_or_read_back<T>(conn, s, read_back, std::tie(s.*kind.key, s.content));
  tx.commit();
  return s;
}

/// Every pending suggestion of `T`, oldest first.
template <const auto& T>
std::vector<RecordOf<T>> list_pending(const LocalState& state) {
  static constexpr auto kPending = select_text<T>(" WHERE status = 'pending' ORDER BY created_at ASC");
  const ConnectionLease lease = state.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = conn.statement(kPending);
  return read_all<T>(stmt);
}

/// Reads the suggestion `id` as it is, then gives it the status of
/// `resolution`. Throws "<noun> '<id>' not found" when there is none.
template <const auto& T>
RecordOf<T> mark_suggestion(PooledConnection& conn, std::string_view noun, std::string_view id,
                            Resolution resolution) {
  static constexpr auto kSetStatus = "UPDATE " + T.name + " SET status = ?2 WHERE id = ?1";
  auto found = read_by_id<T>(conn, id);
  if (!found) throw Error(std::string(noun) + " '" + std::string(id) + "' not found");
  sqlite::Statement& update = conn.statement(kSetStatus);
  update.bind(1, id);
  update.bind(2, status_of(resolution));
  update.run();
  return std::move(*found);
}

}  // namespace

MemorySuggestion SuggestionStore::suggest_memory(std::string_view target, std::string_view content,
                                                 const std::optional<std::string>& reason) const {
  MemorySuggestion s = checked_values([&] {
    MemorySuggestion checked;
    checked.target = normalize_target(target);
    checked.content = std::string(text::trim(content));
    if (checked.content.empty()) throw Error("memory suggestion content cannot be empty");
    return checked;
  });
  return store_suggestion<kMemorySuggestionTable>(state_, kMemorySuggestionKind, std::move(s), reason);
}

SkillSuggestion SuggestionStore::suggest_skill(std::string_view skill_id, std::string_view title,
                                               std::string_view content,
                                               const std::optional<std::string>& reason) const {
  SkillSuggestion s = checked_values([&] {
    SkillSuggestion checked;
    checked.skill_id = skills::sanitize_skill_id(skill_id);
    checked.title = std::string(text::trim(title));
    if (checked.title.empty()) throw Error("skill suggestion title cannot be empty");
    checked.content = std::string(text::trim(content));
    if (checked.content.empty()) throw Error("skill suggestion content cannot be empty");
    return checked;
  });
  return store_suggestion<kSkillSuggestionTable>(state_, kSkillSuggestionKind, std::move(s), reason);
}

std::vector<MemorySuggestion> SuggestionStore::list_memory_suggestions() const {
  return list_pending<kMemorySuggestionTable>(state_);
}

std::vector<SkillSuggestion> SuggestionStore::list_skill_suggestions() const {
  return list_pending<kSkillSuggestionTable>(state_);
}

std::optional<MemoryEntry> SuggestionStore::resolve_memory_suggestion(std::string_view id,
                                                                      Resolution resolution,
                                                                      std::uint64_t user_char_limit,
                                                                      std::uint64_t memory_char_limit) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  // The mark and the entry it stands for go in together or not at all: a
  // refused entry (a target over its budget) leaves the suggestion pending.
  sqlite::Transaction tx(conn.connection(), sqlite::TransactionKind::Immediate);
  const MemorySuggestion s =
      mark_suggestion<kMemorySuggestionTable>(conn, kMemorySuggestionKind.noun, id, resolution);
  std::optional<MemoryEntry> entry;
  if (resolution == Resolution::Apply) {
    entry =
        add_memory_on(conn, s.target, s.content, s.target == "user" ? user_char_limit : memory_char_limit);
  }
  tx.commit();
  return entry;
}

SkillSuggestion SuggestionStore::resolve_skill_suggestion(std::string_view id, Resolution resolution) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  return mark_suggestion<kSkillSuggestionTable>(conn, kSkillSuggestionKind.noun, id, resolution);
}

skills::Skill SuggestionStore::apply_skill_suggestion(std::string_view id,
                                                      const std::filesystem::path& skills_dir) const {
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  // As for memory: the mark and the skill it stands for go in together, so
  // a refused skill leaves the suggestion pending.
  sqlite::Transaction tx(conn.connection(), sqlite::TransactionKind::Immediate);
  const SkillSuggestion s =
      mark_suggestion<kSkillSuggestionTable>(conn, kSkillSuggestionKind.noun, id, Resolution::Apply);
  skills::Skill skill = skills::create_skill(skills_dir, s.skill_id, s.title, s.content);
  tx.commit();
  return skill;
}

std::uint64_t SuggestionStore::expire_stale_suggestions(std::int64_t days) const {
  // The cut-off is clamped to the representable range: a number of days
  // reaching past it expires everything (negative) or nothing (positive).
  using std::chrono::nanoseconds;
  const __int128 now_ns = time::now_utc().time_since_epoch().count();
  __int128 cutoff_ns = now_ns - static_cast<__int128>(days) * 86400 * 1000000000;
  // Two days inside the limits keep the date arithmetic of formatting clear
  // of overflow; no stored time lies that far out.
  constexpr __int128 kMargin = static_cast<__int128>(2) * 86400 * 1000000000;
  const __int128 lo = std::numeric_limits<nanoseconds::rep>::min() + kMargin;
  const __int128 hi = std::numeric_limits<nanoseconds::rep>::max() - kMargin;
  if (cutoff_ns < lo) cutoff_ns = lo;
  if (cutoff_ns > hi) cutoff_ns = hi;
  const std::string cutoff =
      format_datetime(time::Timestamp(nanoseconds(static_cast<nanoseconds::rep>(cutoff_ns))));

  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  std::uint64_t expired = 0;
  for (const char* sql : {"UPDATE memory_suggestions SET status = 'expired' WHERE status = 'pending' AND "
                          "created_at < ?1",
                          "UPDATE skill_suggestions SET status = 'expired' WHERE status = 'pending' AND "
                          "created_at < ?1"}) {
    sqlite::Statement& stmt = conn.statement(sql);
    stmt.bind(1, cutoff);
    stmt.run();
    expired += static_cast<std::uint64_t>(conn.connection().changes());
  }
  return expired;
}

}  // namespace kelvane::state
