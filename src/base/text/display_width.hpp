#pragma once
// Screen columns of text on a terminal: a third way of counting besides
// bytes and characters (text/unicode.hpp). East Asian wide and fullwidth
// characters take two columns, combining and zero-width characters none,
// ambiguous ones one; control characters (C0, DEL, C1) take none, as the
// terminal shows nothing for them.
//
// A terminal shows text as clusters, each in cells of its own: a character
// with the zero-width characters after it (combining marks, variation
// selectors) and, across a ZWJ, the further pictographs of an emoji
// sequence (a family, a profession), the whole as wide as its first
// character. A ZWJ anywhere else joins nothing and is left out: a cluster
// that ends with one makes terminals join whatever they draw next to it,
// even after a cursor move.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvane::text {

inline constexpr char32_t kZeroWidthJoiner = 0x200D;

/// Bytes a cluster takes at most: a stack of hundreds of marks ("zalgo"
/// text) would otherwise make one cell arbitrarily large. What would go
/// past it is left out (a mark) or starts a cluster of its own (a joined
/// pictograph, its ZWJ left out).
inline constexpr std::size_t kMaxClusterBytes = 32;

/// Columns of one code point: 0, 1 or 2.
int char_width(char32_t c);

/// True for the code points of Unicode's Extended_Pictographic property:
/// what an emoji ZWJ sequence joins.
bool is_extended_pictographic(char32_t c);

/// Tells, for each character of a text in turn, where it goes on screen.
/// Every text starts afresh with a splitter of its own.
class ClusterSplitter {
 public:
  enum class Step : std::uint8_t {
    /// Starts a cluster of its own, `char_width` columns wide.
    Start,
    /// Joins the current cluster.
    Join,
    /// Joins the current cluster after the ZWJ held back before it.
    JoinAfterJoiner,
    /// Shows nowhere: a zero-width character with no cluster to join or no
    /// room left in it, or a ZWJ held back until the next character tells
    /// whether it joins anything (it is left out unless a pictograph
    /// follows).
    Skip,
  };

  /// `width` is `char_width(c)`.
  Step next(char32_t c, int width) {
    // Printable ASCII (most of any text) starts a cluster that joins nothing.
    if (c >= 0x20 && c < 0x7F) {
      bytes_ = 1;
      pictographic_ = false;
      joiner_held_ = false;
      return Step::Start;
    }
    return next_other(c, width);
  }

 private:
  Step next_other(char32_t c, int width);

  std::size_t bytes_ = 0;      // of the current cluster; 0 before the first
  bool pictographic_ = false;  // the current cluster can join a pictograph across a ZWJ
  bool joiner_held_ = false;
};

/// Columns of UTF-8 `s`, cluster by cluster (each invalid byte counts as a
/// U+FFFD, one column).
std::size_t display_width(std::string_view s);

/// Moves `pos` past the cluster of `s` that starts there (with the
/// zero-width characters that show nowhere after it) and returns its
/// columns. A text cut at the positions this gives shows, piece by piece,
/// as it does whole.
std::size_t next_cluster(std::string_view s, std::size_t& pos);

/// The longest tail of `s`, cut between clusters, that takes at most
/// `columns` columns: where it starts (a byte offset) and its columns.
struct TextTail {
  std::size_t start = 0;
  std::size_t width = 0;
};
TextTail tail_within(std::string_view s, std::size_t columns);

}  // namespace kelvane::text
