#pragma once
// `state::SuggestionStore`: the memory and skill suggestions of the model in
// the state database (the tables memory_suggestions and skill_suggestions).
// A light value over a copy of the database handle
// (`LocalState::suggestions()`); usable from any thread, as the handle is.
// Errors as the handle's, and the refusals documented below.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "skills/skills.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::state {

/// Marks the refusals of `suggest_memory` and `suggest_skill` that lie in
/// the suggested values themselves (an unknown target, a blank title or
/// content, a skill id that cleans to nothing), as opposed to failures of
/// the database.
struct RefusedSuggestion : ErrorMarker {};

/// Whether resolving a suggestion applies it or rejects it.
enum class Resolution { Apply, Reject };

class SuggestionStore {
 public:
  explicit SuggestionStore(LocalState state) : state_(std::move(state)) {}

  /// Stores a pending suggestion, or returns the pending one of the same
  /// target (skill id) and content. The refusals of the values carry
  /// `RefusedSuggestion`: "unsupported memory target ...", "memory
  /// suggestion content cannot be empty"; "skill id cannot be empty...",
  /// "skill suggestion title cannot be empty", "skill suggestion content
  /// cannot be empty".
  MemorySuggestion suggest_memory(std::string_view target, std::string_view content,
                                  const std::optional<std::string>& reason) const;
  SkillSuggestion suggest_skill(std::string_view skill_id, std::string_view title, std::string_view content,
                                const std::optional<std::string>& reason) const;
  /// Pending suggestions, oldest first.
  std::vector<MemorySuggestion> list_memory_suggestions() const;
  std::vector<SkillSuggestion> list_skill_suggestions() const;
  /// Marks the suggestion; on apply adds the memory entry and returns it.
  std::optional<MemoryEntry> resolve_memory_suggestion(std::string_view id, Resolution resolution,
                                                       std::uint64_t user_char_limit,
                                                       std::uint64_t memory_char_limit) const;
  /// Marks the suggestion and returns it as it was read before. Applying
  /// this way writes no skill: `apply_skill_suggestion` does both.
  SkillSuggestion resolve_skill_suggestion(std::string_view id, Resolution resolution) const;
  /// Writes the suggested skill into `skills_dir` (its title as the
  /// description) and marks the suggestion applied, in one step: a skill
  /// the store refuses (too large, an unsafe id) or that cannot be written
  /// leaves the suggestion pending, with that error. Throws "skill
  /// suggestion '<id>' not found" when there is none.
  skills::Skill apply_skill_suggestion(std::string_view id, const std::filesystem::path& skills_dir) const;
  /// Expires pending suggestions older than `days`; returns how many.
  std::uint64_t expire_stale_suggestions(std::int64_t days) const;

 private:
  LocalState state_;
};

}  // namespace kelvane::state
