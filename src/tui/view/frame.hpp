#pragma once
// One complete frame of the interactive interface, painted from the state
// alone: the Events list, the transcript pane, the Inspector, the composer
// and, over them, the approval dialog, the pickers and the expanded view.

#include <cstdint>

#include "approval/approval_request.hpp"
#include "term/layout.hpp"
#include "term/terminal.hpp"
#include "tui/state.hpp"

namespace kelvane::tui {

/// Paints `state` into `frame`; reads the state only and cannot fail.
void draw(term::Frame& frame, const TuiState& state);

/// `percent_x` % of the width and `percent_y` % of the height of `area`,
/// centred in it.
term::Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, term::Rect area);

/// The scroll offset at which the transcript pane of a frame of `screen`
/// (the expanded entry view while it is open) shows the last rows of the
/// selection; 0 when it all fits.
std::uint16_t transcript_end_scroll(const TuiState& state, term::Rect screen);

/// The scroll offset at which the Inspector (the pane, or the expanded
/// Inspector view when that is open) on `screen` shows the last page of
/// its content; 0 when it all fits.
std::uint16_t inspector_end_scroll(const TuiState& state, term::Rect screen);

/// The scroll offset at which the open expanded view (entry or Inspector)
/// on `screen` shows the last page of its content, its last line on the
/// box's last row; 0 when it all fits.
std::uint16_t expanded_end_scroll(const TuiState& state, term::Rect screen);

/// The area inside the border of the approval dialog's body on `screen`.
term::Rect approval_body_area(term::Rect screen);
/// The scroll offset at which the approval dialog's body on `screen` shows
/// the last rows of `request`'s text; 0 when it all fits.
std::uint16_t approval_body_end_scroll(const approval::ApprovalRequest& request, term::Rect screen);

}  // namespace kelvane::tui
