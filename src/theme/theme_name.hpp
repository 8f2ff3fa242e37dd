#pragma once
// The colour theme setting. It lives with the terminal interface but is read
// and written by the configuration like the mode enumerations.

#include <array>
#include <string_view>

#include "enums/enum_names.hpp"

namespace kelvane::theme {

enum class ThemeName { Default, Slate, Mono, Daylight, WarmLightmode };

inline constexpr ThemeName kDefaultThemeName = ThemeName::Slate;

}  // namespace kelvane::theme

template <>
struct kelvane::enums::EnumNames<kelvane::theme::ThemeName> {
  static constexpr std::array<std::string_view, 5> names{"default", "slate", "mono", "daylight",
                                                         "warm_lightmode"};
};
