#pragma once
// `state::MemoryStore`: the memory entries in the state database (the table
// memory_entries), the character budgets of its two targets and the snapshot
// text placed in the system prompt. A light value over a copy of the
// database handle (`LocalState::memory()`); usable from any thread, as the
// handle is. Errors as the handle's, and the refusals documented below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::state {

/// The character budgets of the two memory targets. They are settings
/// (`memory_user_char_limit`, `memory_agent_char_limit`), so callers take
/// them from the resolved settings.
struct MemoryBudgets {
  std::uint64_t user = 0;
  std::uint64_t memory = 0;

  /// The budget of a target as `normalize_target` gives it.
  std::uint64_t of(std::string_view normalized_target) const {
    return normalized_target == "user" ? user : memory;
  }
};

/// "user" stays "user"; "memory" and "agent" become "memory" (after
/// trimming). Throws "unsupported memory target '<t>', expected 'user' or
/// 'memory'".
std::string normalize_target(std::string_view target);

/// One memory block for the system prompt: "<label> [<total>/<limit>
/// chars]\n" and the entries joined by "\n---\n", stopping at the first entry
/// that would go past `limit` characters. Empty when no entry fits.
std::string render_memory_target(std::string_view label, const std::vector<MemoryEntry>& entries,
                                 std::uint64_t limit);

class MemoryStore {
 public:
  explicit MemoryStore(LocalState state) : state_(std::move(state)) {}

  /// Adds a trimmed entry when the target's stored characters plus the new
  /// entry's fit in `char_limit`; an entry the target already holds is
  /// returned as stored. Throws "memory content cannot be empty" and
  /// "memory target '<t>' would exceed its <n> character limit".
  MemoryEntry add_memory(std::string_view target, std::string_view content, std::uint64_t char_limit) const;
  /// All entries ("memory" before "user") or one target's, newest first.
  std::vector<MemoryEntry> list_memory(const std::optional<std::string>& target = std::nullopt) const;
  /// Deletes the target's entries containing `substring` (literal, ASCII
  /// case-insensitive); returns how many. Throws "forget substring cannot
  /// be empty".
  std::uint64_t forget_memory(std::string_view target, std::string_view substring) const;
  /// "USER PROFILE" and "MEMORY" blocks joined by a blank line.
  std::string memory_snapshot(std::uint64_t user_char_limit, std::uint64_t memory_char_limit) const;

 private:
  LocalState state_;
};

}  // namespace kelvane::state
