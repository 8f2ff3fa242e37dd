#pragma once
// The composer: the text being typed, the completion on offer, the history
// of earlier texts, and the prompts waiting for the running turn to end.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tui/records.hpp"

namespace kelvane::tui {

/// How many earlier composer texts the history keeps.
inline constexpr std::size_t kPromptHistoryLimit = 100;

struct ComposerState {
  std::string text;
  std::optional<ComposerCompletionState> completion;
  /// Oldest first, at most `kPromptHistoryLimit`.
  std::vector<std::string> history;
  std::optional<std::size_t> history_cursor;
  std::optional<std::string> history_saved_text;
  /// Next first.
  std::deque<std::string> queued_prompts;
  std::optional<std::string> recall_prompt;
  /// A prompt submitted while the previous turn's task was still on its way
  /// out; it starts, before the queue, once that task has settled.
  std::optional<std::string> held_prompt;

  ComposerState();
  ComposerState(ComposerState&&) noexcept;
  ComposerState& operator=(ComposerState&&) noexcept;
  ~ComposerState();

  // Each edit drops the completion on offer.

  /// Appends one Unicode scalar value.
  void push(char32_t ch);
  void newline();
  /// Removes the last character (a whole scalar value).
  void backspace();
  /// Turns a trailing backslash into a line feed; false (nothing changed)
  /// when the composer does not end with one.
  bool continue_line();
  /// Records a non-empty text in the history (keeping the newest 100), ends
  /// history browsing and empties the composer.
  void clear_input();
  /// Up (negative step) and Down in the history; the text being typed is
  /// kept aside while browsing and comes back past the newest item.
  void browse_history(std::ptrdiff_t step);

  std::optional<std::string> pop_queued_prompt();
  /// Empties the queue; returns how many prompts it held. No entry, no
  /// status: the caller reports.
  std::size_t clear_queued_prompts();
};

}  // namespace kelvane::tui
