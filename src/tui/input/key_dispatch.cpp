/*
 * Routes one key press through a fixed order of layers, in which the first layer that claims the
 * key uses it up. dispatch_key is the entry: it settles cancellation and the quitting shortcuts
 * itself, then hands the key to one handler chosen by what is open on the screen. The handlers
 * change the TuiState in place, and an empty result means that the loop goes on. handle_main_key
 * depends on the focus, and passes Enter to submit_composer and characters to handle_char. The tab
 * helpers at the top serve both the Inspector pane and its expanded view.
 */
#include "tui/input/key_dispatch.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "text/unicode.hpp"
#include "tui/commands/command_dispatch.hpp"
#include "tui/commands/pickers.hpp"
#include "tui/input/composer_completion.hpp"
#include "tui/turn/approvals.hpp"
#include "tui/turn/cancellation.hpp"

namespace kelvane::tui {
namespace {

using term::KeyCode;

bool has_control(const term::KeyEvent& key) { return (key.mods & term::kControl) != 0; }

bool is_control_char(const term::KeyEvent& key, char32_t ch) {
  return key.code == KeyCode::Char && key.ch == ch && has_control(key);
}

// --- Keys ------------------------------------------------------------------

InspectorTab next_tab(InspectorTab tab) {
  switch (tab) {
    case InspectorTab::Status:
      return InspectorTab::Selection;
    case InspectorTab::Selection:
      return InspectorTab::Diff;
    case InspectorTab::Diff:
      break;
  }
  return InspectorTab::Status;
}

// The three tabs form a ring, so two steps forward are one step back: from Selection over Diff to
// Status. A fourth tab would break this shortcut.
InspectorTab previous_tab(InspectorTab tab) { return next_tab(next_tab(tab)); }

std::optional<InspectorTab> tab_of_digit(char32_t ch) {
  switch (ch) {
    case U'1':
      return InspectorTab::Status;
    case U'2':
      return InspectorTab::Selection;
    case U'3':
      return InspectorTab::Diff;
    default:
      return std::nullopt;
  }
}

// The keys an open picker reads; the rest are ignored while it is open.
bool is_picker_key(const term::KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Backspace:
    case KeyCode::Enter:
    case KeyCode::Up:
    case KeyCode::Down:
    case KeyCode::PageUp:
    case KeyCode::PageDown:
    case KeyCode::Home:
    case KeyCode::End:
    case KeyCode::Esc:
      return true;
    case KeyCode::Char:
      // Alt and Shift do not matter here, so such characters still reach the picker; a Ctrl chord
      // is dropped instead of being taken for its letter.
      return !has_control(key);
    default:
      return false;
  }
}

// Completion and recall hang on this test: both rewrite the composer's text, so they need the
// focus there and no running turn.
bool composer_is_idle(const TuiState& state) {
  return state.view.focus == Focus::Composer && !state.turn.active;
}

bool apply_completion(TuiState& state, CompletionDirection direction) {
  return composer_apply_completion(state.composer.text, state.composer.completion, state.turn.active,
                                   state.session.cwd, direction);
}

// Alt+Enter adds a line before anything else is looked at, so it never submits. Only a Quit
// outcome of the dispatched line ends the loop; each other way out returns nothing.
std::optional<RunLoopExit> submit_composer(LoopContext& ctx, const term::KeyEvent& key) {
  TuiState& state = ctx.state;
  if ((key.mods & term::kAlt) != 0) {
    state.composer.newline();
    return std::nullopt;
  }
  // When this returns true the Enter is used up, and the text is not submitted.
  if (state.composer.continue_line()) return std::nullopt;
  // A trimmed copy is dispatched, and a text of blanks alone stops at the next test without
  // touching the composer.
  std::string line(text::trim(state.composer.text));
  if (line.empty()) return std::nullopt;
  if (dispatch_composer_line(ctx, std::move(line)) == CommandOutcome::Quit) {
    return RunLoopExit::Quit;
  }
  return std::nullopt;
}

void handle_control_char(LoopContext& ctx, char32_t ch) {
  TuiState& state = ctx.state;
  switch (ch) {
    case U'e':
      state.toggle_navigator();
      break;
    case U'j':
      if (state.view.focus == Focus::Composer) state.composer.newline();
      break;
    // Both pickers open only between turns; during a turn Ctrl-P and Ctrl-T do nothing.
    case U'p':
      if (!state.turn.active) open_session_picker(ctx);
      break;
    case U't':
      if (!state.turn.active) state.pickers.open_model(state.session.models, state.session.model);
      break;
    // The recalled prompt replaces whatever has been typed; without a stored prompt the text
    // stays.
    case U'r':
      if (composer_is_idle(state) && state.composer.recall_prompt)
        state.composer.text = *state.composer.recall_prompt;
      break;
    default:
      break;
  }
}

void handle_char(LoopContext& ctx, const term::KeyEvent& key) {
  TuiState& state = ctx.state;
  // The digit test comes before the Ctrl test, so with the Inspector focused 1 to 3 switch its tab
  // whatever the modifiers. Other characters fall through to the code below.
  if (state.view.focus == Focus::Inspector) {
    if (auto tab = tab_of_digit(key.ch)) {
      state.view.inspector_tab = *tab;
      return;
    }
  }
  // Every Ctrl chord ends here, bound or not, before the focus moves. Otherwise an unbound chord
  // would put its letter into the composer.
  if (has_control(key)) {
    handle_control_char(ctx, key.ch);
    return;
  }
  // Typing while a pane has the focus (an error moves it there) goes to
  // the composer rather than being lost; only the Inspector's tab digits
  // stay with it.
  state.view.focus = Focus::Composer;
  state.composer.push(key.ch);
}

// The panes and the composer.
std::optional<RunLoopExit> handle_main_key(LoopContext& ctx, const term::KeyEvent& key) {
  TuiState& state = ctx.state;
  switch (key.code) {
    case KeyCode::Backspace:
      if (state.view.focus == Focus::Composer) state.composer.backspace();
      break;
    case KeyCode::Enter:
      if (state.view.focus == Focus::Composer) return submit_composer(ctx, key);
      // Enter outside the composer enlarges what has the focus: the Inspector as itself, any other
      // pane as the selected entry.
      state.view.expanded =
          state.view.focus == Focus::Inspector ? ExpandedView::Inspector : ExpandedView::Entry;
      break;
    case KeyCode::Left:
      if (state.view.focus == Focus::Inspector)
        state.view.inspector_tab = previous_tab(state.view.inspector_tab);
      break;
    case KeyCode::Right:
      if (state.view.focus == Focus::Inspector) state.view.inspector_tab = next_tab(state.view.inspector_tab);
      break;
    case KeyCode::Up:
    case KeyCode::Down: {
      const bool up = key.code == KeyCode::Up;
      // With suggestions to offer, the arrows walk through them and the result is ignored, so a
      // failed step does not turn into navigation. In all other cases they move by one row.
      if (composer_is_idle(state) &&
          composer_has_suggestions(state.composer.text, state.composer.completion, state.session.cwd)) {
        (void)apply_completion(state, up ? CompletionDirection::Backward : CompletionDirection::Forward);
      } else {
        state.handle_vertical_navigation(up ? -1 : 1);
      }
      break;
    }
    case KeyCode::Home:
      state.handle_edge_navigation(true);
      break;
    case KeyCode::End:
      state.handle_edge_navigation(false);
      break;
    case KeyCode::PageUp:
      state.handle_page_navigation(-10);
      break;
    case KeyCode::PageDown:
      state.handle_page_navigation(10);
      break;
    case KeyCode::Tab:
      // The order of the two tests matters: completion is tried only in an idle composer, and the
      // focus moves on only if nothing was completed.
      if (!composer_is_idle(state) || !apply_completion(state, CompletionDirection::Forward))
        state.view.cycle_focus();
      break;
    case KeyCode::BackTab:
      if (composer_is_idle(state)) (void)apply_completion(state, CompletionDirection::Backward);
      break;
    case KeyCode::Esc:
      if (state.view.focus == Focus::Composer) state.composer.clear_input();
      break;
    case KeyCode::Char:
      handle_char(ctx, key);
      break;
    case KeyCode::Delete:
    case KeyCode::Insert:
    case KeyCode::F:
    case KeyCode::Null:
      break;
  }
  return std::nullopt;
}

}  // namespace

bool is_cancel_key(const term::KeyEvent& key) {
  return key.code == KeyCode::Esc || is_control_char(key, U'c');
}

void handle_expanded_view_key(TuiState& state, const term::KeyEvent& key) {
  const bool inspector = state.view.expanded == ExpandedView::Inspector;
  // The last page of the content, once a frame has told the screen's size:
  // no key scrolls past it into an empty box.
  const std::optional<std::uint16_t> end =
      inspector ? state.inspector_scroll_end() : state.transcript_scroll_end();
  // Scrolling the entry view stops it following a growing selection.
  const auto scroll_by = [&](int step) {
    // The two views keep separate offsets, and both clamp to the same `end`, which was taken for
    // the view that is open.
    if (inspector) {
      state.transcript.inspector_scroll = moved_scroll(state.transcript.inspector_scroll, step, end);
      return;
    }
    // This must run before the offset is read: it may first set transcript.scroll to the end
    // position that was being followed, and the step then counts from there.
    state.take_over_transcript_scroll();
    state.transcript.scroll = moved_scroll(state.transcript.scroll, step, end);
  };
  const auto scroll_to_edge = [&](bool to_start) {
    if (inspector) {
      // Until a frame has given the size, kScrollEnd stands for the end; afterwards the offset is
      // the real last page, so that one Up moves at once.
      state.transcript.inspector_scroll = to_start ? 0 : end.value_or(kScrollEnd);
      return;
    }
    state.transcript.scroll_to_edge(to_start);
    // Replaces the end position just set by the last page, when that is known.
    if (!to_start && end) state.transcript.scroll = *end;
  };
  switch (key.code) {
    case KeyCode::Enter:
    case KeyCode::Esc:
      state.view.expanded = ExpandedView::Closed;
      break;
    case KeyCode::Left:
      if (inspector) state.view.inspector_tab = previous_tab(state.view.inspector_tab);
      break;
    case KeyCode::Right:
      if (inspector) state.view.inspector_tab = next_tab(state.view.inspector_tab);
      break;
    case KeyCode::Char:
      if (auto tab = tab_of_digit(key.ch); tab && inspector) state.view.inspector_tab = *tab;
      break;
    case KeyCode::Up:
      scroll_by(-1);
      break;
    case KeyCode::Down:
      scroll_by(1);
      break;
    case KeyCode::PageUp:
      scroll_by(-10);
      break;
    case KeyCode::PageDown:
      scroll_by(10);
      break;
    case KeyCode::Home:
      scroll_to_edge(true);
      break;
    case KeyCode::End:
      scroll_to_edge(false);
      break;
    default:
      break;
  }
}

std::optional<RunLoopExit> dispatch_key(LoopContext& ctx, const term::KeyEvent& key) {
  TuiState& state = ctx.state;
  // Only presses act; other kinds of key event, such as a release, would run the same action a
  // second time.
  if (key.kind != term::KeyKind::Press) return std::nullopt;
  // Comes before every dialog and view, so during a turn Esc cancels the turn and leaves an open
  // view or picker as it is.
  if (state.turn.active && is_cancel_key(key)) {
    request_active_cancel(ctx.controller, ctx.session, ctx.runtime_sender, state);
    return std::nullopt;
  }
  if (is_control_char(key, U'a') && !state.turn.active) return RunLoopExit::AccountRequested;
  // Ctrl-C gets this far only when no turn runs, since the cancellation above takes it otherwise.
  // Ctrl-Q quits even during a turn.
  if (is_control_char(key, U'c') || is_control_char(key, U'q')) return RunLoopExit::Quit;
  if (state.approvals.pending) {
    handle_approval_key(state, key.code);
  } else if (state.view.expanded != ExpandedView::Closed) {
    handle_expanded_view_key(state, key);
  } else if (state.pickers.model) {
    // A key the picker does not read is swallowed here and does not reach the panes behind it.
    if (is_picker_key(key)) handle_model_picker_key(ctx, key);
  } else if (state.pickers.session) {
    if (is_picker_key(key)) handle_session_picker_key(ctx, key);
  } else {
    return handle_main_key(ctx, key);
  }
  return std::nullopt;
}

}  // namespace kelvane::tui
