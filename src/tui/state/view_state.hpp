#pragma once
// The settings the turns run under, and how the interface is laid out: the
// focused box, the Inspector's tab, the Events list and the expanded view.

#include <cstdint>

#include "config/modes.hpp"
#include "term/buffer.hpp"

namespace kelvane::tui {

enum class Focus : std::uint8_t { Events, Transcript, Inspector, Composer };
enum class InspectorTab : std::uint8_t { Status, Selection, Diff };
enum class ExpandedView : std::uint8_t { Entry, Inspector, Closed };

/// The modes a turn runs under. Changing one is recorded in the transcript
/// (`TuiState::apply_safety_mode`, ...).
struct ModeSettings {
  config::SafetyMode safety = config::kDefaultSafetyMode;
  config::ReasoningMode reasoning = config::kDefaultReasoningMode;
  config::BusyInputMode busy_input = config::kDefaultBusyInputMode;
  config::InteractionMode interaction = config::InteractionMode::Apply;
};

struct ViewState {
  /// The screen at the last frame drawn (empty before the first): what key
  /// handlers know of the panes' sizes. Set by the loop, not by drawing.
  term::Rect screen_area{};
  bool navigator_visible = false;
  Focus focus = Focus::Composer;
  InspectorTab inspector_tab = InspectorTab::Status;
  ExpandedView expanded = ExpandedView::Closed;

  /// Events (when shown) → Transcript → Inspector → Composer → again.
  void cycle_focus();
};

}  // namespace kelvane::tui
