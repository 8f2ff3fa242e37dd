#pragma once
// A colour and a style as the interface asks for them by role. The terminal
// toolkit maps a style onto its own cells; nothing here knows the toolkit.

#include <compare>
#include <cstdint>
#include <optional>

namespace kelvane::theme {

/// A 24-bit colour, always written to the terminal as direct RGB.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};

/// What a style leaves unset (no colour, attribute off) is inherited from
/// the widget it is drawn in.
struct Style {
  std::optional<Rgb> fg;
  std::optional<Rgb> bg;
  bool bold = false;
  bool dim = false;

  friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace kelvane::theme
