#pragma once
// `state::StateTransfer`: export and import of the state database's
// memories and artifacts, with the skill and repository profile files kept
// beside it, and the hosted service's global state applied on resume. A light
// value over a copy of the database handle (`LocalState::transfer()`);
// usable from any thread, as the handle is. Errors as the handle's.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>
#include <utility>

#include "state/local_state.hpp"
#include "state/memory_store.hpp"

namespace kelvane::state {

class StateTransfer {
 public:
  explicit StateTransfer(LocalState state) : state_(std::move(state)) {}

  /// {"artifacts","memories","repo_profiles","skills","version":1}.
  nlohmann::json export_all() const;
  /// Applies an export document, each memory entry within its target's
  /// budget. Items that cannot be applied are passed over (a repository
  /// profile that does not read as one with a warning, never stored); the
  /// database part is one transaction, so a database failure leaves nothing
  /// of it applied and is returned. Each artifact it stores is marked
  /// imported (`ArtifactStore::is_imported_agentic_artifact`); one whose id
  /// is already stored is left as it is. A repository profile's workflow
  /// commands are stored as not approved by the user.
  void import_all(const nlohmann::json& document, const MemoryBudgets& budgets) const;
  /// Stores one memory entry with its id and times, within the target's
  /// budget `char_limit` (a skipped entry logs a warning).
  void import_memory(std::string_view id, std::string_view target, std::string_view content,
                     std::string_view created_at, std::string_view updated_at,
                     std::uint64_t char_limit) const;
  /// Applies one section of the hosted service's global state ("memory",
  /// "artifacts", "skills"); memory entries within their target's budget,
  /// artifacts marked imported.
  void import_global_state_entry(std::string_view key, const nlohmann::json& payload,
                                 const MemoryBudgets& budgets) const;

 private:
  LocalState state_;
};

}  // namespace kelvane::state
