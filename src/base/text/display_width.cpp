#include "text/display_width.hpp"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <array>
#include <utility>

#include "text/unicode.hpp"

namespace kelvane::text {
namespace {

// The C library knows the Unicode width classes, but answers by the
// calling thread's locale: the question is asked under a UTF-8 locale of
// our own, so the answer does not depend on what LANG the user has.
locale_t utf8_ctype_locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Extended_Pictographic=Yes of emoji-data.txt (Unicode 15), first and last
// of each range.
constexpr std::array<std::pair<char32_t, char32_t>, 78> kPictographic{{
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049},   {0x2122, 0x2122},
    {0x2139, 0x2139},   {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x231A, 0x231B},   {0x2328, 0x2328},
    {0x2388, 0x2388},   {0x23CF, 0x23CF},   {0x23E9, 0x23F3},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},
    {0x25AA, 0x25AB},   {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FE},   {0x2600, 0x2605},
    {0x2607, 0x2612},   {0x2614, 0x2685},   {0x2690, 0x2705},   {0x2708, 0x2712},   {0x2714, 0x2714},
    {0x2716, 0x2716},   {0x271D, 0x271D},   {0x2721, 0x2721},   {0x2728, 0x2728},   {0x2733, 0x2734},
    {0x2744, 0x2744},   {0x2747, 0x2747},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2763, 0x2767},   {0x2795, 0x2797},   {0x27A1, 0x27A1},   {0x27B0, 0x27B0},
    {0x27BF, 0x27BF},   {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},
    {0x2B55, 0x2B55},   {0x3030, 0x3030},   {0x303D, 0x303D},   {0x3297, 0x3297},   {0x3299, 0x3299},
    {0x1F000, 0x1F0FF}, {0x1F10D, 0x1F10F}, {0x1F12F, 0x1F12F}, {0x1F16C, 0x1F171}, {0x1F17E, 0x1F17F},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1AD, 0x1F1E5}, {0x1F201, 0x1F20F}, {0x1F21A, 0x1F21A},
    {0x1F22F, 0x1F22F}, {0x1F232, 0x1F23A}, {0x1F23C, 0x1F23F}, {0x1F249, 0x1F3FA}, {0x1F400, 0x1F53D},
    {0x1F546, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F774, 0x1F77F}, {0x1F7D5, 0x1F7FF}, {0x1F80C, 0x1F80F},
    {0x1F848, 0x1F84F}, {0x1F85A, 0x1F85F}, {0x1F888, 0x1F88F}, {0x1F8AE, 0x1F8FF}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1FAFF}, {0x1FC00, 0x1FFFD},
}};

// The skin tones: a cell of their own on most terminals, after the
// pictograph they modify, and a ZWJ joins the next pictograph to them.
bool is_emoji_modifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The code point at `pos`, advancing past it; printable ASCII without a
// call.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto byte = static_cast<unsigned char>(s[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  return decode_one(s, pos);
}

}  // namespace

int char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (is_control(c)) return 0;
  const locale_t utf8 = utf8_ctype_locale();
  if (utf8 == static_cast<locale_t>(nullptr)) return 1;
  const locale_t previous = ::uselocale(utf8);
  const int width = ::wcwidth(static_cast<wchar_t>(c));
  ::uselocale(previous);
  return width < 0 ? 0 : width;
}

bool is_extended_pictographic(char32_t c) {
  if (c < 0xA9) return false;
  const auto after = std::upper_bound(kPictographic.begin(), kPictographic.end(), c,
                                      [](char32_t v, const auto& range) { return v < range.first; });
  return after != kPictographic.begin() && c <= std::prev(after)->second;
}

ClusterSplitter::Step ClusterSplitter::next_other(char32_t c, int width) {
  const std::size_t length = utf8_length(c);
  if (c == kZeroWidthJoiner) {
    // Only one ZWJ, right after the pictograph and its marks, joins.
    const bool joins = bytes_ > 0 && pictographic_ && !joiner_held_;
    joiner_held_ = joins;
    if (!joins) pictographic_ = false;
    return Step::Skip;
  }
  if (std::exchange(joiner_held_, false)) {
    if (is_extended_pictographic(c) && bytes_ + utf8_length(kZeroWidthJoiner) + length <= kMaxClusterBytes) {
      bytes_ += utf8_length(kZeroWidthJoiner) + length;
      return Step::JoinAfterJoiner;
    }
    // The ZWJ is left out, and what comes after it no longer joins.
    pictographic_ = false;
  }
  if (width == 0) {
    if (bytes_ == 0 || bytes_ + length > kMaxClusterBytes) return Step::Skip;
    bytes_ += length;
    return Step::Join;
  }
  bytes_ = length;
  pictographic_ = is_extended_pictographic(c) || is_emoji_modifier(c);
  return Step::Start;
}

std::size_t display_width(std::string_view s) {
  std::size_t columns = 0;
  ClusterSplitter clusters;
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = next_char(s, pos);
    const int width = char_width(c);
    if (clusters.next(c, width) == ClusterSplitter::Step::Start) columns += static_cast<std::size_t>(width);
  }
  return columns;
}

std::size_t next_cluster(std::string_view s, std::size_t& pos) {
  ClusterSplitter clusters;
  std::size_t columns = 0;
  bool started = false;
  while (pos < s.size()) {
    std::size_t after = pos;
    const char32_t c = next_char(s, after);
    const int width = char_width(c);
    if (clusters.next(c, width) == ClusterSplitter::Step::Start) {
      if (started) break;
      started = true;
      columns = static_cast<std::size_t>(width);
    }
    pos = after;
  }
  return columns;
}

TextTail tail_within(std::string_view s, std::size_t columns) {
  const std::size_t total = display_width(s);
  TextTail tail{0, total};
  while (tail.width > columns && tail.start < s.size()) tail.width -= next_cluster(s, tail.start);
  return tail;
}

}  // namespace kelvane::text
