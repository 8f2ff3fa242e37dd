#pragma once
// The colour roles of the interface and the active theme that answers them.
//
// Drawing code never names a colour: it asks for a role (`accent_color()`),
// and the calling thread's active theme gives one fixed RGB colour. Each
// thread starts with Slate; `push_active` changes the thread's theme until
// the returned guard is dropped. Lookups read one thread-local value and
// index a constant table; nothing allocates or fails.

#include <array>
#include <cstddef>
#include <cstdint>

#include "theme/style.hpp"
#include "theme/theme_name.hpp"

namespace kelvane::theme {

/// The twenty roles, in the order of the role table.
enum class Role : std::uint8_t {
  Text,
  Background,
  Panel,
  Highlight,
  Border,
  Accent,
  Secondary,
  SubtleText,
  Muted,
  Success,
  OnSuccess,
  Warning,
  Error,
  DiffRemove,
  Tooling,
  DiffAdd,
  UserBadge,
  ToolBadge,
  ToolResultBadge,
  ContextBadge,
};
inline constexpr std::size_t kRoleCount = 20;
inline constexpr std::size_t kThemeCount = 5;

/// The colour `theme` gives `role`, whatever theme is active.
Rgb role_color(ThemeName theme, Role role);
/// The colour of `role` in the calling thread's active theme.
Rgb role_color(Role role);

/// The calling thread's active theme (Slate until a push).
ThemeName active();

/// Restores, when dropped, the theme that was active when it was made.
/// Guards are not a stack: each drop writes back its own saved value,
/// whatever is active then. Owned, never copied.
class [[nodiscard]] ThemeGuard {
 public:
  explicit ThemeGuard(ThemeName previous) : previous_(previous) {}
  ThemeGuard(const ThemeGuard&) = delete;
  ThemeGuard& operator=(const ThemeGuard&) = delete;
  ~ThemeGuard();

  ThemeName previous() const { return previous_; }

 private:
  ThemeName previous_;
};

/// Makes `theme` the calling thread's active theme.
ThemeGuard push_active(ThemeName theme);

// One accessor per role, for the active theme.
inline Rgb text_color() { return role_color(Role::Text); }
inline Rgb background_color() { return role_color(Role::Background); }
inline Rgb panel_color() { return role_color(Role::Panel); }
inline Rgb highlight_color() { return role_color(Role::Highlight); }
inline Rgb border_color() { return role_color(Role::Border); }
inline Rgb accent_color() { return role_color(Role::Accent); }
inline Rgb secondary_color() { return role_color(Role::Secondary); }
inline Rgb muted_color() { return role_color(Role::Muted); }
inline Rgb success_color() { return role_color(Role::Success); }
inline Rgb on_success_color() { return role_color(Role::OnSuccess); }
inline Rgb warning_color() { return role_color(Role::Warning); }
inline Rgb error_color() { return role_color(Role::Error); }
inline Rgb diff_remove_color() { return role_color(Role::DiffRemove); }
inline Rgb tooling_color() { return role_color(Role::Tooling); }
inline Rgb diff_add_color() { return role_color(Role::DiffAdd); }
inline Rgb user_badge_color() { return role_color(Role::UserBadge); }
inline Rgb tool_badge_color() { return role_color(Role::ToolBadge); }
inline Rgb tool_result_badge_color() { return role_color(Role::ToolResultBadge); }
inline Rgb context_badge_color() { return role_color(Role::ContextBadge); }

/// Quiet text: the `subtle_text` colour, dim, no background.
Style subtle_text_style();

/// Text on a `fill`: the active theme's `background` when the fill's luma
/// (BT.601 weights) is 160 or more on the 0..255 scale, else its `text`.
Rgb contrast_text_color(Rgb fill);

/// A filled badge: contrast text on `fill`, bold.
Style badge_style(Rgb fill);

}  // namespace kelvane::theme
