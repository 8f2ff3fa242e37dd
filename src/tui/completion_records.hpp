#pragma once
// The composer's completion as the interface state holds it: the candidates
// on offer and the one last applied. Apart from the other records, so that
// completion itself needs neither approvals nor the pickers' records.

#include <cstddef>
#include <string>
#include <vector>

namespace kelvane::tui {

/// One completion candidate.
struct ComposerSuggestion {
  /// The whole composer text that choosing the candidate produces.
  std::string value;
  /// What the list shows (command name, mode value or path).
  std::string label;
  /// The explanation beside the label.
  std::string detail;

  bool operator==(const ComposerSuggestion&) const = default;
};

/// The completion on offer; `suggestions` is never empty while it exists.
struct ComposerCompletionState {
  /// The composer text the suggestions were computed from.
  std::string source_text;
  std::vector<ComposerSuggestion> suggestions;
  /// The candidate last applied.
  std::size_t selected = 0;

  bool operator==(const ComposerCompletionState&) const = default;
};

}  // namespace kelvane::tui
