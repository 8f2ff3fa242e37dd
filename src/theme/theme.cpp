/*
 * Answers colour lookups from a constant table of roles by themes, the theme being given by the
 * caller or read from a thread-local value. `push_active` replaces that value and hands the old
 * one to a guard, whose destructor puts it back. The style functions use the same lookups and
 * return plain colours, so a style built before a push keeps its old colours afterwards.
 */
#include "theme/theme.hpp"

namespace kelvane::theme {

namespace {

// Splits 0xRRGGBB, each cast keeping only the low eight bits: 0xffbf00 gives 255, 191, 0.
constexpr Rgb role_hex(std::uint32_t v) {
  return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
             static_cast<std::uint8_t>(v)};
}

using RoleRow = std::array<Rgb, kThemeCount>;

// One row per role (in `Role` order), one column per theme (in `ThemeName`
// order: default, slate, mono, daylight, warm_lightmode).
constexpr std::array<RoleRow, kRoleCount> kRoleTable{{
    {role_hex(0xfff8dc), role_hex(0xc9d1d9), role_hex(0xe6edf3), role_hex(0x111827),
     role_hex(0x2c1810)},  // text
    {role_hex(0x1a1a2e), role_hex(0x141821), role_hex(0x18181c), role_hex(0xf8fafc),
     role_hex(0xf5f0e8)},  // background
    {role_hex(0x202038), role_hex(0x1a1f2b), role_hex(0x202024), role_hex(0xeef2ff),
     role_hex(0xf0e8d8)},  // panel
    {role_hex(0x333355), role_hex(0x3a3a55), role_hex(0x34343a), role_hex(0xdbeafe),
     role_hex(0xdfcfb0)},  // highlight
    {role_hex(0xcd7f32), role_hex(0x4b5563), role_hex(0x555555), role_hex(0x93c5fd),
     role_hex(0xa0845c)},  // border
    {role_hex(0xffbf00), role_hex(0x7eb8f6), role_hex(0xaaaaaa), role_hex(0x2563eb),
     role_hex(0x8b4513)},  // accent
    {role_hex(0xdaa520), role_hex(0x919aa7), role_hex(0xaaaaaa), role_hex(0x475569),
     role_hex(0x7a5a0f)},  // secondary
    {role_hex(0xb8860b), role_hex(0x4b5563), role_hex(0x555555), role_hex(0x64748b),
     role_hex(0xa0845c)},  // subtle_text
    {role_hex(0x8b8682), role_hex(0x5c636f), role_hex(0x646464), role_hex(0x64748b),
     role_hex(0xa0845c)},  // muted
    {role_hex(0x4caf50), role_hex(0x63d0a6), role_hex(0x888888), role_hex(0x15803d),
     role_hex(0x2e7d32)},  // success
    {role_hex(0xfff8dc), role_hex(0x141821), role_hex(0xe6edf3), role_hex(0x111827),
     role_hex(0x2c1810)},  // on_success
    {role_hex(0xffa726), role_hex(0xe6a855), role_hex(0xaaaaaa), role_hex(0xb45309),
     role_hex(0xe65100)},  // warning
    {role_hex(0xef5350), role_hex(0xf7a072), role_hex(0xcccccc), role_hex(0xb91c1c),
     role_hex(0xc62828)},  // error
    {role_hex(0xef5350), role_hex(0xf7a072), role_hex(0xcccccc), role_hex(0xb91c1c),
     role_hex(0xc62828)},  // diff_remove
    {role_hex(0xb8860b), role_hex(0x667cb0), role_hex(0x606060), role_hex(0x0f766e),
     role_hex(0xa0845c)},  // tooling
    {role_hex(0x4caf50), role_hex(0x63d0a6), role_hex(0xb0b0b0), role_hex(0x15803d),
     role_hex(0x2e7d32)},  // diff_add
    {role_hex(0xcd7f32), role_hex(0x4169e1), role_hex(0x787878), role_hex(0x1d4ed8),
     role_hex(0x8b6914)},  // user_badge
    {role_hex(0xffbf00), role_hex(0xe6a855), role_hex(0x999999), role_hex(0xb45309),
     role_hex(0x8b4513)},  // tool_badge
    {role_hex(0xdaa520), role_hex(0x8ea8ff), role_hex(0x707070), role_hex(0x1d4ed8),
     role_hex(0x5c3d11)},  // tool_result_badge
    {role_hex(0x8b8682), role_hex(0x537f9d), role_hex(0x808080), role_hex(0x0e7490),
     role_hex(0x7a5a0f)},  // context_badge
}};

thread_local ThemeName active_theme = kDefaultThemeName;

}  // namespace

// The enum values are the indices, with no range check, so a reordered `Role` or `ThemeName` needs
// the table reordered with it. Accent (5) under Slate (1) gives 0x7eb8f6.
Rgb role_color(ThemeName theme, Role role) {
  return kRoleTable[static_cast<std::size_t>(role)][static_cast<std::size_t>(theme)];
}

Rgb role_color(Role role) { return role_color(active_theme, role); }

ThemeName active() { return active_theme; }

// Writes the value of the thread it runs on, so a guard must be dropped on the thread that made
// the push.
ThemeGuard::~ThemeGuard() { active_theme = previous_; }

ThemeGuard push_active(ThemeName theme) {
  const ThemeName previous = active_theme;
  active_theme = theme;
  // The guard can be neither copied nor moved; it is built directly in the caller's object, so the
  // restore runs once.
  return ThemeGuard(previous);
}

Style subtle_text_style() {
  Style style;
  style.fg = role_color(Role::SubtleText);
  style.dim = true;
  return style;
}

Rgb contrast_text_color(Rgb fill) {
  // Integer luma times 1000: the weights add up to 1000, so the largest value is 255000 and fits
  // easily. Under Slate the accent 0x7eb8f6 gives 173726 and takes the background colour, while
  // the border 0x4b5563 gives 83606 and takes the text colour.
  const std::uint32_t luma_1000 = 299u * fill.r + 587u * fill.g + 114u * fill.b;
  return luma_1000 >= 160000u ? background_color() : text_color();
}

Style badge_style(Rgb fill) {
  Style style;
  style.fg = contrast_text_color(fill);
  style.bg = fill;
  style.bold = true;
  return style;
}

}  // namespace kelvane::theme
