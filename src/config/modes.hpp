#pragma once
// The behaviour switches a user chooses, each with one snake_case text form
// used everywhere (config.toml, the command line, session records, status
// lines). Declaration order is visible: it is the order of the names in
// error messages, in the command line's value lists and in completions.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "enums/enum_names.hpp"
#include "error/error.hpp"

namespace kelvane::config {

enum class SafetyMode { Autonomous, Guarded };
enum class LspIndexing { Off, Auto };
enum class BusyInputMode { Queue, Interrupt };
enum class ReasoningMode { Standard, RlmAuto, RlmForce };
enum class WorkspaceGuard { Strict, Off };
enum class InteractionMode { Plan, Apply, Review };
enum class SkillsMarketplace { Off, LocalCurated };
enum class VerificationPolicy { KeepGoing };

// The values the runtime settings take when no source gives one.
inline constexpr SafetyMode kDefaultSafetyMode = SafetyMode::Autonomous;
inline constexpr LspIndexing kDefaultLspIndexing = LspIndexing::Auto;
inline constexpr BusyInputMode kDefaultBusyInputMode = BusyInputMode::Queue;
inline constexpr ReasoningMode kDefaultReasoningMode = ReasoningMode::RlmAuto;
inline constexpr WorkspaceGuard kDefaultWorkspaceGuard = WorkspaceGuard::Strict;
inline constexpr InteractionMode kDefaultInteractionMode = InteractionMode::Apply;
inline constexpr SkillsMarketplace kDefaultSkillsMarketplace = SkillsMarketplace::LocalCurated;
inline constexpr VerificationPolicy kDefaultVerificationPolicy = VerificationPolicy::KeepGoing;

/// The value named exactly by `text` (letter case counts, nothing trimmed, no
/// aliases); otherwise throws "unknown variant `text`, expected ...".
template <class E>
E parse_mode(std::string_view text) {
  if (auto value = enums::from_string<E>(text)) return *value;
  throw Error(enums::unknown_variant_message<E>(text));
}

/// Command-line aliases, parallel to `EnumNames<E>::names`; an empty entry
/// (or a missing table) means the value has no alias.
template <class E>
struct CliAliases {
  static constexpr std::array<std::string_view, 0> aliases{};
};

/// The command-line alias of `value`, or empty when it has none.
template <class E>
constexpr std::string_view cli_alias(E value) {
  const auto i = static_cast<std::size_t>(value);
  const auto& aliases = CliAliases<E>::aliases;
  return i < aliases.size() ? aliases[i] : std::string_view{};
}

/// The value named by `text` on the command line: its name or its alias,
/// exactly.
template <class E>
constexpr std::optional<E> from_cli_text(std::string_view text) {
  if (auto value = enums::from_string<E>(text)) return value;
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < enums::count<E>(); ++i) {
    if (cli_alias(static_cast<E>(i)) == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

/// One-line help texts offered by the interface's "/safety", "/reasoning"
/// and "/busy" completions.
std::string_view help_text(SafetyMode value);
std::string_view help_text(ReasoningMode value);
std::string_view help_text(BusyInputMode value);

/// "Autonomous" or "Guarded": the form the doctor report prints.
std::string_view diagnostic_name(SafetyMode value);

}  // namespace kelvane::config

template <>
struct kelvane::enums::EnumNames<kelvane::config::SafetyMode> {
  static constexpr std::array<std::string_view, 2> names{"autonomous", "guarded"};
};
template <>
struct kelvane::enums::EnumNames<kelvane::config::LspIndexing> {
  static constexpr std::array<std::string_view, 2> names{"off", "auto"};
};
template <>
struct kelvane::enums::EnumNames<kelvane::config::BusyInputMode> {
  static constexpr std::array<std::string_view, 2> names{"queue", "interrupt"};
};
template <>
struct kelvane::enums::EnumNames<kelvane::config::ReasoningMode> {
  static constexpr std::array<std::string_view, 3> names{"standard", "rlm_auto", "rlm_force"};
};
template <>
struct kelvane::enums::EnumNames<kelvane::config::WorkspaceGuard> {
  static constexpr std::array<std::string_view, 2> names{"strict", "off"};
};
template <>
struct kelvane::enums::EnumNames<kelvane::config::InteractionMode> {
  static constexpr std::array<std::string_view, 3> names{"plan", "apply", "review"};
};
template <>
struct kelvane::enums::EnumNames<kelvane::config::SkillsMarketplace> {
  static constexpr std::array<std::string_view, 2> names{"off", "local_curated"};
};
template <>
struct kelvane::enums::EnumNames<kelvane::config::VerificationPolicy> {
  static constexpr std::array<std::string_view, 1> names{"keep_going"};
};

template <>
struct kelvane::config::CliAliases<kelvane::config::ReasoningMode> {
  static constexpr std::array<std::string_view, 3> aliases{"", "rlm-auto", "rlm-force"};
};
template <>
struct kelvane::config::CliAliases<kelvane::config::SkillsMarketplace> {
  static constexpr std::array<std::string_view, 2> aliases{"", "local-curated"};
};
template <>
struct kelvane::config::CliAliases<kelvane::config::VerificationPolicy> {
  static constexpr std::array<std::string_view, 1> aliases{"keep-going"};
};
