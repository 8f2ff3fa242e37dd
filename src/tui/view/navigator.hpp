#pragma once
// The rows of the Events list and how a row becomes a list item. The rows
// are derived from the state on every call and never kept; the selection
// operations are `TuiState`'s.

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

/// The transcript position a target stands for: the entry, a group's last
/// entry, or `transcript_len` for the live row.
std::size_t representative_position(const NavigatorTarget& target, std::size_t transcript_len);

}  // namespace kelvane::tui
