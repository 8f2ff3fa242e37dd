/*
 * Divides one dimension of a rectangle into integer sizes, then lays the sizes end to end as
 * rectangles. The splitter picks height or width by direction, gets one size per constraint, and
 * walks a running offset through them. The other dimension is copied unchanged into each part.
 */
#include "term/layout.hpp"

#include <algorithm>

namespace kelvane::term {
namespace {

// round(total * percent / 100), halves up.
int share(int total, int percent) { return (total * percent * 2 + 100) / 200; }

std::vector<int> sizes_of(int total, const std::vector<Constraint>& constraints) {
  std::vector<int> sizes(constraints.size(), 0);
  const bool percentages_only = std::all_of(constraints.begin(), constraints.end(), [](const Constraint& c) {
    return c.kind == Constraint::Kind::Percentage;
  });
  if (percentages_only) {
    // Rounding running totals keeps errors from piling up: 33, 33, 34 of 10 end at 3, 7, 10,
    // giving 3, 4, 3. Once the sum passes 100, the clamp leaves later parts at 0.
    int sum = 0;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      const int start = std::min(total, share(total, sum));
      sum += constraints[i].value;
      sizes[i] = std::min(total, share(total, sum)) - start;
    }
    return sizes;
  }
  int left = total;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    if (c.kind == Constraint::Kind::Min) continue;
    const int wanted = c.kind == Constraint::Kind::Length ? c.value : share(total, c.value);
    sizes[i] = std::min(wanted, left);
    left -= sizes[i];
  }
  std::size_t first_min = constraints.size();
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind != Constraint::Kind::Min) continue;
    if (first_min == constraints.size()) first_min = i;
    sizes[i] = std::min<int>(constraints[i].value, left);
    left -= sizes[i];
  }
  // Total 10 with length 4, min 3, min 2 leaves 1 over, so the sizes are 4, 4, 2. With no minimum,
  // the leftover stays unassigned.
  if (first_min < constraints.size()) sizes[first_min] += left;
  return sizes;
}

}  // namespace

std::vector<Rect> split(const Rect& area, Direction direction, const std::vector<Constraint>& constraints) {
  const bool vertical = direction == Direction::Vertical;
  const std::vector<int> sizes = sizes_of(vertical ? area.height : area.width, constraints);
  std::vector<Rect> parts;
  parts.reserve(sizes.size());
  int at = vertical ? area.y : area.x;
  for (const int size : sizes) {
    Rect part = area;
    if (vertical) {
      part.y = static_cast<std::uint16_t>(at);
      part.height = static_cast<std::uint16_t>(size);
    } else {
      part.x = static_cast<std::uint16_t>(at);
      part.width = static_cast<std::uint16_t>(size);
    }
    parts.push_back(part);
    at += size;
  }
  return parts;
}

}  // namespace kelvane::term
