/*
 * Edits the composer at the end of its text and walks the history of earlier texts. A set
 * `history_cursor` means browsing is under way: `browse_history` sets it on the first step up, and
 * stepping past the newest item or calling `clear_input` unsets it. Queued prompts leave from the
 * front.
 */
#include "tui/state/composer_state.hpp"

#include <utility>

#include "text/unicode.hpp"

namespace kelvane::tui {

ComposerState::ComposerState() = default;
ComposerState::ComposerState(ComposerState&&) noexcept = default;
ComposerState& ComposerState::operator=(ComposerState&&) noexcept = default;
ComposerState::~ComposerState() = default;

void ComposerState::push(char32_t ch) {
  completion.reset();
  text::append_utf8(text, ch);
}

void ComposerState::newline() {
  completion.reset();
  text.push_back('\n');
}

void ComposerState::backspace() {
  completion.reset();
  text::pop_last_char(text);
}

bool ComposerState::continue_line() {
  if (text.empty() || text.back() != '\\') return false;
  completion.reset();
  text.back() = '\n';
  return true;
}

void ComposerState::clear_input() {
  if (!text.empty()) {
    history.push_back(text);
    // One text is added per call, so one erase restores the limit: the 101st entry pushes out the
    // oldest.
    if (history.size() > kPromptHistoryLimit) history.erase(history.begin());
  }
  history_cursor.reset();
  history_saved_text.reset();
  text.clear();
  completion.reset();
}

void ComposerState::browse_history(std::ptrdiff_t step) {
  if (history.empty() || step == 0) return;
  // With history {a, b} and x typed, Up shows b, then a, and a further Up stays on a; Down shows
  // b, and Down again brings x back.
  if (step < 0) {
    if (!history_cursor) {
      history_saved_text = text;
      history_cursor = history.size() - 1;
    } else if (*history_cursor > 0) {
      --*history_cursor;
    }
    text = history[*history_cursor];
    return;
  }
  if (!history_cursor) return;
  if (*history_cursor + 1 < history.size()) {
    ++*history_cursor;
    text = history[*history_cursor];
    return;
  }
  history_cursor.reset();
  text = history_saved_text.value_or(std::string());
  history_saved_text.reset();
}

std::optional<std::string> ComposerState::pop_queued_prompt() {
  if (queued_prompts.empty()) return std::nullopt;
  std::string prompt = std::move(queued_prompts.front());
  queued_prompts.pop_front();
  return prompt;
}

std::size_t ComposerState::clear_queued_prompts() {
  const std::size_t removed = queued_prompts.size();
  queued_prompts.clear();
  return removed;
}

}  // namespace kelvane::tui
