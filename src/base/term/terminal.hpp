#pragma once
// Drawing frames with as little output as possible. Each frame is painted
// whole into a fresh cell buffer; the renderer compares it with the frame
// before and writes only the cells that changed, moving the cursor and
// changing colours and attributes only where needed, as one write. A frame
// that changes nothing writes nothing. After a change of size the screen
// is cleared and painted again in full.

#include <functional>
#include <optional>
#include <string>

#include "term/backend.hpp"
#include "term/buffer.hpp"

namespace kelvane::term {

/// Colour output: off when NO_COLOR is set to a non-empty value; bold and
/// dim are written either way.
enum class ColorMode : std::uint8_t { Color, NoColor };

/// `ColorMode` from the NO_COLOR variable of this process.
ColorMode color_mode_from_environment();

/// Appends to `out` the bytes that turn a screen showing `before` into one
/// showing `after` (both of the same size). The cursor's position on entry
/// is taken as unknown; on return the attributes are back at the default
/// (SGR 0) when any cell was written.
void encode_changes(const Buffer& before, const Buffer& after, ColorMode mode, std::string& out);

/// One frame being drawn.
struct Frame {
  Buffer& buffer;
  /// Where the cursor shows; none hides it. May lie outside the screen
  /// (the terminal puts it at the nearest edge).
  std::optional<Position> cursor;
  Rect area() const { return buffer.area(); }
};

class Terminal {
 public:
  explicit Terminal(Backend& backend, ColorMode mode = color_mode_from_environment());

  /// Draws one frame: `paint` fills a blank buffer of the terminal's
  /// current size, then the changes go out. Throws `Error` when the size
  /// cannot be read or the write fails.
  void draw(const std::function<void(Frame&)>& paint);
  /// Paints everything again at the next `draw`, the cursor's place and
  /// visibility included (the screen was disturbed).
  void invalidate() {
    full_redraw_ = true;
    cursor_known_ = false;
  }

  /// The buffer of the last frame drawn.
  const Buffer& last_frame() const { return previous_; }

 private:
  Backend& backend_;
  ColorMode mode_;
  Buffer previous_;
  Buffer next_;
  std::string out_;
  bool full_redraw_ = true;
  bool cursor_visible_ = true;  // unknown at the start: the first frame sets it
  bool cursor_known_ = false;
  std::optional<Position> cursor_;
};

}  // namespace kelvane::term
