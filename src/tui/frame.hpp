#pragma once
// One complete frame of the interactive interface, painted from the state
// alone: the Events list, the transcript pane, the Inspector, the composer
// and, over them, the approval dialog, the pickers and the expanded view.

#include <cstdint>

#include "term/layout.hpp"
#include "term/terminal.hpp"
#include "tui/state.hpp"

namespace kelvane::tui {

/// Paints `state` into `frame`; reads the state only and cannot fail.
void draw(term::Frame& frame, const TuiState& state);

/// `percent_x` % of the width and `percent_y` % of the height of `area`,
/// centred in it.
term::Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, term::Rect area);

}  // namespace kelvane::tui
