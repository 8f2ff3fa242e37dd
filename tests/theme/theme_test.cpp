/*
 * Pins down the per-thread active theme, the guards that switch it, the colour behind each
 * accessor and the choice of text colour on a badge. The tests push a theme, read colours through
 * the accessors and let the guard put the earlier theme back. Since the active theme outlives a
 * single test on the same thread, a test has to leave Slate behind for the next one.
 */
#include "theme/theme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace kelvane::theme {
namespace {

// The casts keep the low eight bits after each shift, so 0x7eb8f6 becomes 0x7e, 0xb8, 0xf6.
constexpr Rgb rgb(std::uint32_t v) {
  return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
             static_cast<std::uint8_t>(v)};
}

// Written out by hand: a theme missing from this list is not covered by the light and dark check
// below.
constexpr ThemeName kAllThemes[] = {ThemeName::Default, ThemeName::Slate, ThemeName::Mono,
                                    ThemeName::Daylight, ThemeName::WarmLightmode};

// Luma times 1000, kept in integers so that comparisons are exact. The weights add up to 1000, so
// the result runs from 0 to 255000 and a luma of 160 is 160000.
unsigned luma_1000(Rgb c) { return 299u * c.r + 587u * c.g + 114u * c.b; }

TEST(Theme, EachThreadStartsWithSlateNotTheThemeNamedDefault) {
  EXPECT_EQ(active(), ThemeName::Slate);
  EXPECT_EQ(text_color(), rgb(0xc9d1d9));
  // Starts as a value other than the expected one, so the check below passes only if the thread
  // really wrote Slate. The join comes before `seen` is read, which keeps the two threads from
  // racing on it.
  ThemeName seen = ThemeName::Default;
  auto guard = push_active(ThemeName::Mono);
  std::thread([&] { seen = active(); }).join();
  EXPECT_EQ(seen, ThemeName::Slate);
  EXPECT_EQ(active(), ThemeName::Mono);
}

TEST(Theme, EachGuardWritesBackItsOwnSavedTheme) {
  {
    auto outer = push_active(ThemeName::Daylight);
    {
      auto inner = push_active(ThemeName::Mono);
      EXPECT_EQ(active(), ThemeName::Mono);
    }
    EXPECT_EQ(active(), ThemeName::Daylight);
  }
  EXPECT_EQ(active(), ThemeName::Slate);

  // Dropped out of order: the inner guard, dropped last, restores the
  // outer push's theme.
  auto* outer = new ThemeGuard(push_active(ThemeName::Default));
  // This guard saves Default, the theme active at its push, while `outer` saved Slate. Deleting
  // `outer` first therefore brings back Slate, and deleting `inner` afterwards brings back
  // Default: a guard writes its saved value without looking at what is active by then.
  auto* inner = new ThemeGuard(push_active(ThemeName::WarmLightmode));
  delete outer;
  EXPECT_EQ(active(), ThemeName::Slate);
  delete inner;
  EXPECT_EQ(active(), ThemeName::Default);
  { ThemeGuard reset(ThemeName::Slate); }
  // A guard built straight from a theme name writes that theme when it is destroyed, so the
  // one-line block undoes the Default left by the out-of-order drop.
  EXPECT_EQ(active(), ThemeName::Slate);
}

TEST(Theme, AccessorsAnswerWithTheActiveThemesColourOfTheirRole) {
  struct Case {
    ThemeName theme;
    Rgb text, background, panel, highlight, border, accent, secondary, subtle, muted, success, on_success,
        warning, error, tooling, diff_add, user_badge, tool_badge, tool_result_badge, context_badge;
  };
  // The rows are positional: their colours must follow the order of the fields in `Case`, or a
  // colour is checked against the wrong role.
  const Case cases[] = {
      {ThemeName::Default, rgb(0xfff8dc), rgb(0x1a1a2e), rgb(0x202038), rgb(0x333355),
       rgb(0xcd7f32),      rgb(0xffbf00), rgb(0xdaa520), rgb(0xb8860b), rgb(0x8b8682),
       rgb(0x4caf50),      rgb(0xfff8dc), rgb(0xffa726), rgb(0xef5350), rgb(0xb8860b),
       rgb(0x4caf50),      rgb(0xcd7f32), rgb(0xffbf00), rgb(0xdaa520), rgb(0x8b8682)},
      {ThemeName::Slate, rgb(0xc9d1d9), rgb(0x141821), rgb(0x1a1f2b), rgb(0x3a3a55),
       rgb(0x4b5563),    rgb(0x7eb8f6), rgb(0x919aa7), rgb(0x4b5563), rgb(0x5c636f),
       rgb(0x63d0a6),    rgb(0x141821), rgb(0xe6a855), rgb(0xf7a072), rgb(0x667cb0),
       rgb(0x63d0a6),    rgb(0x4169e1), rgb(0xe6a855), rgb(0x8ea8ff), rgb(0x537f9d)},
      {ThemeName::Mono, rgb(0xe6edf3), rgb(0x18181c), rgb(0x202024), rgb(0x34343a),
       rgb(0x555555),   rgb(0xaaaaaa), rgb(0xaaaaaa), rgb(0x555555), rgb(0x646464),
       rgb(0x888888),   rgb(0xe6edf3), rgb(0xaaaaaa), rgb(0xcccccc), rgb(0x606060),
       rgb(0xb0b0b0),   rgb(0x787878), rgb(0x999999), rgb(0x707070), rgb(0x808080)},
      {ThemeName::Daylight, rgb(0x111827), rgb(0xf8fafc), rgb(0xeef2ff), rgb(0xdbeafe),
       rgb(0x93c5fd),       rgb(0x2563eb), rgb(0x475569), rgb(0x64748b), rgb(0x64748b),
       rgb(0x15803d),       rgb(0x111827), rgb(0xb45309), rgb(0xb91c1c), rgb(0x0f766e),
       rgb(0x15803d),       rgb(0x1d4ed8), rgb(0xb45309), rgb(0x1d4ed8), rgb(0x0e7490)},
      {ThemeName::WarmLightmode,
       rgb(0x2c1810),
       rgb(0xf5f0e8),
       rgb(0xf0e8d8),
       rgb(0xdfcfb0),
       rgb(0xa0845c),
       rgb(0x8b4513),
       rgb(0x7a5a0f),
       rgb(0xa0845c),
       rgb(0xa0845c),
       rgb(0x2e7d32),
       rgb(0x2c1810),
       rgb(0xe65100),
       rgb(0xc62828),
       rgb(0xa0845c),
       rgb(0x2e7d32),
       rgb(0x8b6914),
       rgb(0x8b4513),
       rgb(0x5c3d11),
       rgb(0x7a5a0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(enums::to_string(c.theme));
    auto guard = push_active(c.theme);
    EXPECT_EQ(text_color(), c.text);
    EXPECT_EQ(background_color(), c.background);
    EXPECT_EQ(panel_color(), c.panel);
    EXPECT_EQ(highlight_color(), c.highlight);
    EXPECT_EQ(border_color(), c.border);
    EXPECT_EQ(accent_color(), c.accent);
    EXPECT_EQ(secondary_color(), c.secondary);
    // The one accessor here that returns a whole `Style`: no second colour, and the two flags set
    // the opposite way round from those of a badge.
    EXPECT_EQ(subtle_text_style(), (Style{c.subtle, std::nullopt, false, true}));
    EXPECT_EQ(muted_color(), c.muted);
    EXPECT_EQ(success_color(), c.success);
    EXPECT_EQ(on_success_color(), c.on_success);
    EXPECT_EQ(warning_color(), c.warning);
    EXPECT_EQ(error_color(), c.error);
    // Removed lines share the error colour, so the table has no column of its own for them.
    EXPECT_EQ(diff_remove_color(), c.error);
    EXPECT_EQ(tooling_color(), c.tooling);
    EXPECT_EQ(diff_add_color(), c.diff_add);
    EXPECT_EQ(user_badge_color(), c.user_badge);
    EXPECT_EQ(tool_badge_color(), c.tool_badge);
    EXPECT_EQ(tool_result_badge_color(), c.tool_result_badge);
    EXPECT_EQ(context_badge_color(), c.context_badge);
  }
}

TEST(Theme, MonoIsGreyAndTheLightThemesPutDarkTextOnALightBackground) {
  // Greys, some with a faint blue tint (text, background, panel): no
  // channel strays more than 16 from the others.
  for (std::size_t i = 0; i < kRoleCount; ++i) {
    // The cast relies on the roles being numbered without gaps from 0 to `kRoleCount` - 1.
    const Rgb c = role_color(ThemeName::Mono, static_cast<Role>(i));
    EXPECT_LE(std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}), 16) << "role " << i;
  }
  for (ThemeName theme : kAllThemes) {
    const bool light = theme == ThemeName::Daylight || theme == ThemeName::WarmLightmode;
    SCOPED_TRACE(enums::to_string(theme));
    // Comparing two truth values checks both directions: a light theme must reach 160 and a dark
    // one must stay below it. Slate's background 0x141821, for example, has a luma of about 23.8.
    EXPECT_EQ(luma_1000(role_color(theme, Role::Background)) >= 160000, light);
    EXPECT_EQ(luma_1000(role_color(theme, Role::Text)) >= 160000, !light);
  }
}

TEST(Theme, BadgeTextContrastsWithTheFillInTheActiveTheme) {
  {
    auto guard = push_active(ThemeName::Slate);
    // The accent fill is bright (luma 173.7): dark background text.
    EXPECT_EQ(badge_style(accent_color()), (Style{rgb(0x141821), rgb(0x7eb8f6), true, false}));
    // The user badge fill is dark (luma 106.7): light text.
    EXPECT_EQ(badge_style(user_badge_color()), (Style{rgb(0xc9d1d9), rgb(0x4169e1), true, false}));
  }
  {
    auto guard = push_active(ThemeName::Daylight);
    // These fills all lie below the threshold in Daylight, the brightest being Muted at about
    // 113.8, so each one gets the theme's text colour, 0x111827.
    for (Role fill : {Role::UserBadge, Role::Success, Role::ToolBadge, Role::ToolResultBadge, Role::Warning,
                      Role::Accent, Role::Tooling, Role::Error, Role::ContextBadge, Role::Muted}) {
      EXPECT_EQ(badge_style(role_color(fill)).fg, rgb(0x111827)) << static_cast<int>(fill);
    }
  }
  // The threshold itself: luma exactly 160 counts as bright.
  auto guard = push_active(ThemeName::Default);
  // For a grey the luma equals the channel value: 0xa0 gives exactly 160 and takes the background
  // colour, 0x9f gives 159 and takes the text colour.
  EXPECT_EQ(contrast_text_color(rgb(0xa0a0a0)), background_color());
  EXPECT_EQ(contrast_text_color(rgb(0x9f9f9f)), text_color());
}

}  // namespace
}  // namespace kelvane::theme
