#include "theme/theme.hpp"

namespace kelvane::theme {

namespace {

constexpr Rgb hex(std::uint32_t v) {
  return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

using RoleRow = std::array<Rgb, kThemeCount>;

// One row per role (in `Role` order), one column per theme (in `ThemeName`
// order: default, slate, mono, daylight, warm_lightmode).
constexpr std::array<RoleRow, kRoleCount> kRoleTable{{
    {hex(0xfff8dc), hex(0xc9d1d9), hex(0xe6edf3), hex(0x111827), hex(0x2c1810)},  // text
    {hex(0x1a1a2e), hex(0x141821), hex(0x18181c), hex(0xf8fafc), hex(0xf5f0e8)},  // background
    {hex(0x202038), hex(0x1a1f2b), hex(0x202024), hex(0xeef2ff), hex(0xf0e8d8)},  // panel
    {hex(0x333355), hex(0x3a3a55), hex(0x34343a), hex(0xdbeafe), hex(0xdfcfb0)},  // highlight
    {hex(0xcd7f32), hex(0x4b5563), hex(0x555555), hex(0x93c5fd), hex(0xa0845c)},  // border
    {hex(0xffbf00), hex(0x7eb8f6), hex(0xaaaaaa), hex(0x2563eb), hex(0x8b4513)},  // accent
    {hex(0xdaa520), hex(0x919aa7), hex(0xaaaaaa), hex(0x475569), hex(0x7a5a0f)},  // secondary
    {hex(0xb8860b), hex(0x4b5563), hex(0x555555), hex(0x64748b), hex(0xa0845c)},  // subtle_text
    {hex(0x8b8682), hex(0x5c636f), hex(0x646464), hex(0x64748b), hex(0xa0845c)},  // muted
    {hex(0x4caf50), hex(0x63d0a6), hex(0x888888), hex(0x15803d), hex(0x2e7d32)},  // success
    {hex(0xfff8dc), hex(0x141821), hex(0xe6edf3), hex(0x111827), hex(0x2c1810)},  // on_success
    {hex(0xffa726), hex(0xe6a855), hex(0xaaaaaa), hex(0xb45309), hex(0xe65100)},  // warning
    {hex(0xef5350), hex(0xf7a072), hex(0xcccccc), hex(0xb91c1c), hex(0xc62828)},  // error
    {hex(0xef5350), hex(0xf7a072), hex(0xcccccc), hex(0xb91c1c), hex(0xc62828)},  // diff_remove
    {hex(0xb8860b), hex(0x667cb0), hex(0x606060), hex(0x0f766e), hex(0xa0845c)},  // tooling
    {hex(0x4caf50), hex(0x63d0a6), hex(0xb0b0b0), hex(0x15803d), hex(0x2e7d32)},  // diff_add
    {hex(0xcd7f32), hex(0x4169e1), hex(0x787878), hex(0x1d4ed8), hex(0x8b6914)},  // user_badge
    {hex(0xffbf00), hex(0xe6a855), hex(0x999999), hex(0xb45309), hex(0x8b4513)},  // tool_badge
    {hex(0xdaa520), hex(0x8ea8ff), hex(0x707070), hex(0x1d4ed8), hex(0x5c3d11)},  // tool_result_badge
    {hex(0x8b8682), hex(0x537f9d), hex(0x808080), hex(0x0e7490), hex(0x7a5a0f)},  // context_badge
}};

thread_local ThemeName active_theme = kDefaultThemeName;

}  // namespace

Rgb role_color(ThemeName theme, Role role) {
  return kRoleTable[static_cast<std::size_t>(role)][static_cast<std::size_t>(theme)];
}

Rgb role_color(Role role) { return role_color(active_theme, role); }

ThemeName active() { return active_theme; }

ThemeGuard::~ThemeGuard() { active_theme = previous_; }

ThemeGuard push_active(ThemeName theme) {
  const ThemeName previous = active_theme;
  active_theme = theme;
  return ThemeGuard(previous);
}

Style subtle_text_style() {
  Style style;
  style.fg = role_color(Role::SubtleText);
  style.dim = true;
  return style;
}

Rgb contrast_text_color(Rgb fill) {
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
