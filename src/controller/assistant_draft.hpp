#pragma once
// The text of the assistant reply streamed so far in the model request under
// way: none before the first piece and after the reply is saved. The stream
// callback writes it on the turn's thread while an interruption may take it
// from another; each operation holds the lock only for itself, never across
// a wait. Shared by a controller and its copies.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::controller {

class AssistantDraft {
 public:
  /// Adds a streamed piece, starting from the empty text when there is none.
  void append(std::string_view piece);
  /// Makes the slot hold `text`, whatever it held.
  void replace(std::string text);
  /// Makes the slot hold none.
  void clear();
  /// The text, leaving none behind.
  std::optional<std::string> take();
  /// A copy of the text.
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;  // guarded by `mutex_`
};

}  // namespace kelvane::controller
