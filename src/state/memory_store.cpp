// Memory entries: the table memory_entries, the character budgets of its two
// targets and the snapshot text placed in the system prompt. Every count
// here is of characters (code points), not bytes.

#include "state/memory_store.hpp"

#include "ids/ids.hpp"
#include "log/log.hpp"
#include "state/state_detail.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::state {

namespace {

constexpr auto kMemoryTable = table<MemoryEntry>(
    "memory_entries", "id, target, content, created_at, updated_at", &MemoryEntry::id, &MemoryEntry::target,
    &MemoryEntry::content, &MemoryEntry::created_at, &MemoryEntry::updated_at);

/// Characters stored in `target`, counted from the contents alone.
std::uint64_t stored_chars(PooledConnection& conn, const std::string& target) {
  sqlite::Statement& stmt = conn.statement("SELECT content FROM memory_entries WHERE target = ?1");
  stmt.bind(1, target);
  std::uint64_t total = 0;
  while (stmt.step()) total += text::char_count(stmt.column_text(0));
  return total;
}

std::string limit_message(const std::string& target, std::uint64_t limit) {
  return "memory target '" + target + "' would exceed its " + std::to_string(limit) + " character limit";
}

/// `text` read as RFC 3339, or nothing when it does not read.
std::optional<time::Timestamp> read_time(std::string_view text) {
  const auto parsed = time::parse_rfc3339_strict(text);
  if (!parsed) return std::nullopt;
  return parsed.value->utc;
}

}  // namespace

std::string normalize_target(std::string_view target) {
  const std::string_view t = text::trim(target);
  if (t == "user") return "user";
  if (t == "memory" || t == "agent") return "memory";
  throw Error("unsupported memory target '" + std::string(t) + "', expected 'user' or 'memory'");
}

std::string render_memory_target(std::string_view label, const std::vector<MemoryEntry>& entries,
                                 std::uint64_t limit) {
  std::uint64_t total = 0;
  std::size_t taken = 0;
  for (const auto& e : entries) {
    const std::uint64_t chars = text::char_count(e.content);
    if (total + chars > limit) break;
    total += chars;
    ++taken;
  }
  if (taken == 0) return {};
  std::string out(label);
  out += " [" + std::to_string(total) + "/" + std::to_string(limit) + " chars]\n";
  for (std::size_t i = 0; i < taken; ++i) {
    if (i > 0) out += "\n---\n";
    out += entries[i].content;
  }
  return out;
}

MemoryEntry MemoryStore::add_memory(std::string_view target, std::string_view content,
                                    std::uint64_t char_limit) const {
  // Refused before the database is opened; `add_memory_on` checks again.
  const std::string normalized = normalize_target(target);
  if (text::trim(content).empty()) throw Error("memory content cannot be empty");

  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  // The budget check, the insert and the read-back of a duplicate share one
  // write transaction: two writers cannot both pass the check and overrun
  // the budget, and a duplicate cannot vanish between insert and read.
  sqlite::Transaction tx(conn.connection(), sqlite::TransactionKind::Immediate);
  MemoryEntry entry = add_memory_on(conn, normalized, content, char_limit);
  tx.commit();
  return entry;
}

MemoryEntry add_memory_on(PooledConnection& conn, std::string_view target, std::string_view content,
                          std::uint64_t char_limit) {
  const std::string normalized = normalize_target(target);
  const std::string trimmed(text::trim(content));
  if (trimmed.empty()) throw Error("memory content cannot be empty");
  const std::uint64_t current = stored_chars(conn, normalized);
  if (current + text::char_count(trimmed) > char_limit) throw Error(limit_message(normalized, char_limit));

  const auto now = time::now_utc();
  MemoryEntry entry;
  entry.id = ids::new_id(ids::prefix::kMemory);
  entry.target = normalized;
  entry.content = trimmed;
  entry.created_at = now;
  entry.updated_at = now;
  static constexpr auto kSameContent = select_text<kMemoryTable>(" WHERE target = ?1 AND content = ?2");
  // A damaged stored time does not make the add fail: it reads as now.
  return insert_or_read_back<kMemoryTable>(conn, entry,
                                           {kSameContent, "memory entry was neither stored nor found", now},
                                           std::tie(entry.target, entry.content));
}

std::vector<MemoryEntry> MemoryStore::list_memory(const std::optional<std::string>& target) const {
  std::optional<std::string> normalized;
  if (target) normalized = normalize_target(*target);
  static constexpr auto kOfTarget = select_text<kMemoryTable>(" WHERE target = ?1 ORDER BY updated_at DESC");
  static constexpr auto kAll = select_text<kMemoryTable>(" ORDER BY target, updated_at DESC");
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt = prepare_filtered(conn, normalized, kOfTarget, kAll);
  return read_all<kMemoryTable>(stmt);
}

std::uint64_t MemoryStore::forget_memory(std::string_view target, std::string_view substring) const {
  const std::string normalized = normalize_target(target);
  const std::string_view needle = text::trim(substring);
  if (needle.empty()) throw Error("forget substring cannot be empty");
  // The substring is matched literally: LIKE's own wildcards and the escape
  // character are escaped in the bound pattern.
  std::string pattern = "%";
  for (char c : needle) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  const ConnectionLease lease = state_.lease_connection();
  PooledConnection& conn = *lease;
  sqlite::Statement& stmt =
      conn.statement("DELETE FROM memory_entries WHERE target = ?1 AND content LIKE ?2 ESCAPE '\\'");
  stmt.bind(1, normalized);
  stmt.bind(2, pattern);
  stmt.run();
  return static_cast<std::uint64_t>(conn.connection().changes());
}

std::string MemoryStore::memory_snapshot(std::uint64_t user_char_limit,
                                         std::uint64_t memory_char_limit) const {
  const auto user = render_memory_target("USER PROFILE", list_memory(std::string("user")), user_char_limit);
  const auto memory = render_memory_target("MEMORY", list_memory(std::string("memory")), memory_char_limit);
  std::string out;
  for (const auto* block : {&user, &memory}) {
    if (text::trim(*block).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += *block;
  }
  return out;
}

void import_memory_on(PooledConnection& conn, std::string_view id, const std::string& target,
                      std::string_view content, std::string_view created_at, std::string_view updated_at,
                      std::uint64_t char_limit) {
  const std::string trimmed(text::trim(content));
  if (trimmed.empty()) return;
  const std::uint64_t current = stored_chars(conn, target);
  const std::uint64_t incoming = text::char_count(trimmed);
  if (current + incoming > char_limit) {
    KLOG_EVENT(log::Level::Warn, "kelvane::state", "skipping memory import: would exceed char limit",
               {"target", target}, {"current", current}, {"incoming", incoming}, {"limit", char_limit});
    return;
  }
  // Times from a document are brought into the one stored form, so that
  // text order stays time order; one that does not read becomes now (an
  // updated_at falls back to the entry's created_at first).
  MemoryEntry entry;
  entry.id = std::string(id);
  entry.target = target;
  entry.content = trimmed;
  entry.created_at = read_time(created_at).value_or(time::now_utc());
  entry.updated_at = read_time(updated_at).value_or(entry.created_at);
  insert_row<kMemoryTable>(conn, entry, OnConflict::Ignore);
}

}  // namespace kelvane::state
