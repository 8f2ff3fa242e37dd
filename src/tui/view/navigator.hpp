#pragma once
// The rows of the Events list and how a row becomes a list item. The rows
// are derived from the state on every call and never kept. The selection
// operations are `TuiState`'s, defined here beside the rows they walk.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "theme/style.hpp"
#include "tui/state.hpp"
#include "tui/view/pane_content.hpp"

namespace kelvane::tui {

struct NavigatorEntrySpec {
  /// Exactly five characters.
  std::string_view badge;
  theme::Style badge_style;
  /// May hold several lines.
  std::string summary;
  NavigatorTarget target;

  /// The row wrapped to `columns`: the badge and a blank lead the first
  /// line; further lines are indented to the same text column. Words are
  /// placed greedily by display width; a word wider than the text column is
  /// cut by characters.
  std::vector<StyledLine> list_item(std::size_t columns) const;
};

/// The rows of the Events list, in transcript order, the live row last.
std::vector<NavigatorEntrySpec> navigator_entries(const TuiState& state);
/// The row of the Events list for one of `state.navigator_targets()`: the
/// frame builds only the rows it shows.
NavigatorEntrySpec navigator_entry(const TuiState& state, NavigatorTarget target);

/// The transcript position a target stands for: the entry, a group's last
/// entry, or `transcript_len` for the live row.
std::size_t representative_position(const NavigatorTarget& target, std::size_t transcript_len);

}  // namespace kelvane::tui
