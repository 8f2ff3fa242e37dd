#pragma once
// Splitting a rectangle into rows or columns by constraints, without
// margins or spacing. Exact lengths are granted first, in order, cut when
// space runs short; percentages are of the whole; minimums share what is
// left (the first takes the remainder), and get less than their minimum
// when nothing is left. A split of percentages only is rounded
// cumulatively, so parts summing to 100 cover the whole exactly and a sum
// below 100 leaves the rest empty at the end.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "term/buffer.hpp"

namespace kelvane::term {

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Percentage };
  Kind kind;
  std::uint16_t value;

  static Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  static Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

/// The parts of `area`, one per constraint, top to bottom or left to right.
std::vector<Rect> split(const Rect& area, Direction direction, const std::vector<Constraint>& constraints);

}  // namespace kelvane::term
