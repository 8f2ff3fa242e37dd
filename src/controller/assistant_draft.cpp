/*
 * Keeps one optional text behind a mutex that each operation locks on entry, so another thread
 * sees a piece added whole or not yet.
 */
#include "controller/assistant_draft.hpp"

#include <utility>

namespace kelvane::controller {

void AssistantDraft::append(std::string_view piece) {
  std::lock_guard lock(mutex_);
  if (!text_) text_.emplace();
  text_->append(piece);
}

void AssistantDraft::replace(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void AssistantDraft::clear() {
  std::lock_guard lock(mutex_);
  text_.reset();
}

std::optional<std::string> AssistantDraft::take() {
  std::lock_guard lock(mutex_);
  // A plain move would leave the optional engaged; the exchange really empties the slot.
  return std::exchange(text_, std::nullopt);
}

std::optional<std::string> AssistantDraft::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace kelvane::controller
