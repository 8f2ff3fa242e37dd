#pragma once
// Colours and styles of screen cells. A colour is the terminal's default
// or a 24-bit RGB value, never a palette index: the themes name exact
// colours. A style is a patch: fields it leaves unset keep what lies under
// it, so a widget's area style, its border style and a span's style can be
// laid over each other.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::term {

class Color {
 public:
  /// The terminal's default colour (SGR 39 / 49).
  constexpr Color() = default;
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color(kRgbFlag | (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b);
  }
  constexpr bool is_default() const { return (value_ & kRgbFlag) == 0; }
  constexpr std::uint8_t r() const { return static_cast<std::uint8_t>(value_ >> 16); }
  constexpr std::uint8_t g() const { return static_cast<std::uint8_t>(value_ >> 8); }
  constexpr std::uint8_t b() const { return static_cast<std::uint8_t>(value_); }
  friend constexpr bool operator==(Color, Color) = default;

 private:
  static constexpr std::uint32_t kRgbFlag = 1u << 24;
  explicit constexpr Color(std::uint32_t value) : value_(value) {}
  std::uint32_t value_ = 0;
};

/// Text attributes, a bit set. Only those the themes use.
enum Attr : std::uint8_t {
  kBold = 1,
  kDim = 2,
};

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::uint8_t add = 0;     // attributes this style turns on
  std::uint8_t remove = 0;  // attributes this style turns off

  Style& foreground(Color c) {
    fg = c;
    return *this;
  }
  Style& background(Color c) {
    bg = c;
    return *this;
  }
  Style& with(std::uint8_t attrs) {
    add |= attrs;
    remove &= static_cast<std::uint8_t>(~attrs);
    return *this;
  }
  Style& without(std::uint8_t attrs) {
    remove |= attrs;
    add &= static_cast<std::uint8_t>(~attrs);
    return *this;
  }

  /// `over` laid on this style: its set fields win.
  Style patched(const Style& over) const {
    Style s;
    s.fg = over.fg ? over.fg : fg;
    s.bg = over.bg ? over.bg : bg;
    s.add = static_cast<std::uint8_t>((add & ~over.remove) | over.add);
    s.remove = static_cast<std::uint8_t>((remove & ~over.add) | over.remove);
    return s;
  }
  friend bool operator==(const Style&, const Style&) = default;
};

/// A piece of text in one style.
struct Span {
  std::string text;
  Style style;

  friend bool operator==(const Span&, const Span&) = default;
};

/// One line of text in styled pieces.
using Line = std::vector<Span>;

}  // namespace kelvane::term
