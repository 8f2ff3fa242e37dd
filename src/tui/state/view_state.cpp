/*
 * Moves the focus one box onward in a fixed ring that starts again after the Composer, passing
 * over the Events list while it is hidden.
 */
#include "tui/state/view_state.hpp"

namespace kelvane::tui {

void ViewState::cycle_focus() {
  switch (focus) {
    case Focus::Events:
      focus = Focus::Transcript;
      break;
    case Focus::Transcript:
      focus = Focus::Inspector;
      break;
    case Focus::Inspector:
      focus = Focus::Composer;
      break;
    case Focus::Composer:
      focus = navigator_visible ? Focus::Events : Focus::Transcript;
      break;
  }
}

}  // namespace kelvane::tui
