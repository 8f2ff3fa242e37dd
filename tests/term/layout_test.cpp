/*
 * Checks how `split` shares out an area among length, minimum and percentage constraints. A table
 * of cases goes through `part_sizes`, which splits a vertical strip, checks that the parts touch,
 * and returns their heights for comparison. A second test splits columns in an area away from the
 * origin and compares whole rectangles.
 */
#include "term/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::term {
namespace {

using C = Constraint;

// The sizes of the parts along the split.
std::vector<int> part_sizes(std::uint16_t total, const std::vector<Constraint>& constraints) {
  std::vector<int> sizes;
  int at = 0;
  for (const Rect& r : split(Rect{0, 0, 10, total}, Direction::Vertical, constraints)) {
    // `at` holds the end of the previous part, so the first must start at 0. Rows left over after
    // the last part are not noticed here: heights 22, 55, 22 in 100 pass.
    EXPECT_EQ(r.y, at) << "parts follow each other without gaps";
    at += r.height;
    sizes.push_back(r.height);
  }
  return sizes;
}

TEST(Layout, SplitsByLengthMinimumAndPercentage) {
  struct Case {
    const char* name;
    std::uint16_t total;
    std::vector<Constraint> constraints;
    std::vector<int> sizes;
  };
  // Rounding must not overrun the total: 15 % of 50 is 7.5, yet the parts are 8, 35 and 7, not 8,
  // 35 and 8.
  const Case cases[] = {
      {"body and composer", 40, {C::min(8), C::length(4)}, {36, 4}},
      {"tab strip and inspector", 36, {C::length(3), C::min(5)}, {3, 33}},
      {"dialog rows", 20, {C::length(3), C::min(6), C::length(3)}, {3, 14, 3}},
      {"columns 74/26", 100, {C::percentage(74), C::percentage(26)}, {74, 26}},
      {"events 34 % of 36 rows", 36, {C::percentage(34), C::percentage(66)}, {12, 24}},
      {"odd total covered exactly", 37, {C::percentage(34), C::percentage(66)}, {13, 24}},
      {"sum 99 leaves the rest at the end",
       100,
       {C::percentage(22), C::percentage(55), C::percentage(22)},
       {22, 55, 22}},
      {"sum 99, small", 9, {C::percentage(22), C::percentage(55), C::percentage(22)}, {2, 5, 2}},
      {"three ways", 50, {C::percentage(15), C::percentage(70), C::percentage(15)}, {8, 35, 7}},
      {"too small: lengths first, minimum gets what is left", 10, {C::min(8), C::length(4)}, {6, 4}},
      {"too small for the lengths too", 5, {C::length(3), C::min(6), C::length(3)}, {3, 0, 2}},
      {"nothing at all", 0, {C::length(3), C::min(5)}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(part_sizes(c.total, c.constraints), c.sizes) << c.name;
}

TEST(Layout, SplitsColumnsWithinTheArea) {
  const auto parts =
      split(Rect{5, 2, 100, 40}, Direction::Horizontal, {C::percentage(74), C::percentage(26)});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (Rect{5, 2, 74, 40}));
  // The second column starts at 5 + 74 = 79.
  EXPECT_EQ(parts[1], (Rect{79, 2, 26, 40}));
}

}  // namespace
}  // namespace kelvane::term
