#pragma once
// Completion in the composer: the candidates for a composer text (slash
// command names, the values of the mode commands, and file and directory
// paths of the workspace) and the open completion that lets Tab, BackTab, Up
// and Down cycle through them. Completion never changes the composer by
// itself; only applying a candidate does.
//
// The state operations work on the composer text and the optional open
// completion as `tui::ComposerState` holds them, so that
// `composer_suggestion_state`, `composer_has_suggestions` and
// `composer_apply_completion` are one call each. Candidates are never cached
// beyond the open completion: each call without a matching one computes them
// again, reading the directory again for path candidates.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/completion_records.hpp"

namespace kelvane::tui {

/// The candidates for the composer text `text`, in the order they are
/// offered. `workspace` (the session's working directory) is where relative
/// paths are looked up. Reads the file system for path candidates and never
/// fails: what cannot be read offers nothing.
std::vector<ComposerSuggestion> composer_suggestions(std::string_view text,
                                                     const std::filesystem::path& workspace);

/// A list to show and its highlighted index.
struct ComposerSuggestionView {
  std::vector<ComposerSuggestion> suggestions;
  std::size_t selected = 0;

  bool operator==(const ComposerSuggestionView&) const = default;
};

/// What the composer shows for `composer`: the open completion's list when
/// the composer still holds its source text or one of its candidates;
/// otherwise a fresh list with the first candidate highlighted, or nothing
/// when there are no candidates. Stores nothing.
std::optional<ComposerSuggestionView> composer_suggestion_state(
    std::string_view composer, const std::optional<ComposerCompletionState>& completion,
    const std::filesystem::path& workspace);

/// Whether `composer_suggestion_state` yields a list: Up and Down complete
/// instead of navigating when it does.
bool composer_has_suggestions(std::string_view composer,
                              const std::optional<ComposerCompletionState>& completion,
                              const std::filesystem::path& workspace);

enum class CompletionDirection { Forward, Backward };

/// Replaces `composer` with the next (or previous) candidate and keeps
/// `completion` in step, cycling with wrap-around. Nothing happens while
/// `turn_active`. An open completion that no longer matches the composer is
/// ignored and replaced. Returns true when the composer text changed; false
/// when there is nothing to complete, including a single candidate equal to
/// the text (the caller then lets Tab move the focus).
bool composer_apply_completion(std::string& composer, std::optional<ComposerCompletionState>& completion,
                               bool turn_active, const std::filesystem::path& workspace,
                               CompletionDirection direction);

}  // namespace kelvane::tui
