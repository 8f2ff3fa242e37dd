#pragma once
// The settings table: one row per setting, with its key, its field in
// config.toml's record, its description, where the command line offers it,
// its built-in value and the field it settles in `RuntimeConfig`. Only the
// files that work through the whole table include it: the file reader and
// writer, the resolution and the command line's definition.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/file_config.hpp"
#include "config/modes.hpp"
#include "config/runtime_config.hpp"
#include "theme/theme_name.hpp"

namespace kelvane::config {

/// Where the command line offers a setting.
enum class CliOffer {
  None,        ///< nowhere: only config.toml holds it
  Init,        ///< as an option of `config init`
  InitAndEnv,  ///< the same, also read from KELVANE_<KEY>
  Global,      ///< also as a global option (and KELVANE_<KEY>) that beats config.toml
};

/// One row of the settings table.
template <class T>
struct Setting {
  using Value = T;

  /// The key in config.toml; the command line's option is its kebab-case form.
  std::string_view key;
  std::optional<T> FileConfig::*file = nullptr;
  /// One line on what it does: the command line's help text.
  std::string_view about;
  CliOffer cli = CliOffer::Init;
  /// The value when no source gives one; null when there is none.
  T (*built_in)(const ComputedDefaults&) = nullptr;
  /// The global option's slot (`CliOffer::Global` only).
  std::optional<T> RuntimeOverrides::*override = nullptr;
  /// Where the common rule settles it: the command line, else config.toml,
  /// else the built-in value, each taken as written. Null for a setting
  /// only config.toml holds and for the few with a rule of their own (the
  /// API's address, key and model, the daemon token).
  T RuntimeConfig::*resolved = nullptr;
};

/// A built-in value fixed when the program is built.
template <auto kValue>
constexpr std::remove_cv_t<decltype(kValue)> fixed(const ComputedDefaults&) {
  return kValue;
}

/// Calls `f` with every row of the settings table, in the order of the keys
/// in config.toml.
template <class F>
constexpr void for_each_setting(F&& f) {
  using Text = std::string;
  using U64 = std::uint64_t;
  using R = RuntimeConfig;
  using O = RuntimeOverrides;
  using C = FileConfig;
  f(Setting<Text>{.key = "api_base_url",
                  .file = &C::api_base_url,
                  .about = "Base URL of the Kelvanet API",
                  .cli = CliOffer::Global,
                  .built_in = [](const ComputedDefaults& d) { return d.api_base_url; },
                  .override = &O::api_base_url});
  f(Setting<Text>{.key = "api_key",
                  .file = &C::api_key,
                  .about = "API key for the Kelvanet API",
                  .cli = CliOffer::Global,
                  .override = &O::api_key});
  f(Setting<Text>{.key = "model",
                  .file = &C::model,
                  .about = "Model to use",
                  .cli = CliOffer::Global,
                  .override = &O::model});
  f(Setting<Text>{.key = "shell",
                  .file = &C::shell,
                  .about = "Shell that runs commands (from $SHELL when set)",
                  .built_in = [](const ComputedDefaults& d) { return d.shell; },
                  .resolved = &R::shell});
  f(Setting<WorkspaceGuard>{.key = "workspace_guard",
                            .file = &C::workspace_guard,
                            .about = "Keep file tools inside the workspace",
                            .built_in = &fixed<kDefaultWorkspaceGuard>,
                            .resolved = &R::workspace_guard});
  f(Setting<U64>{.key = "command_timeout_secs",
                 .file = &C::command_timeout_secs,
                 .about = "Time limit of one shell command, in seconds",
                 .built_in = &fixed<kDefaultCommandTimeoutSecs>,
                 .resolved = &R::command_timeout_secs});
  f(Setting<U64>{.key = "max_tool_output_bytes",
                 .file = &C::max_tool_output_bytes,
                 .about = "Most output of one tool call kept, in bytes",
                 .built_in = &fixed<kDefaultMaxToolOutputBytes>,
                 .resolved = &R::max_tool_output_bytes});
  f(Setting<SafetyMode>{.key = "safety_mode",
                        .file = &C::safety_mode,
                        .about = "Whether risky tool calls run directly (autonomous) or ask first (guarded)",
                        .cli = CliOffer::Global,
                        .built_in = &fixed<kDefaultSafetyMode>,
                        .override = &O::safety_mode,
                        .resolved = &R::safety_mode});
  f(Setting<ReasoningMode>{.key = "reasoning_mode",
                           .file = &C::reasoning_mode,
                           .about = "How the agent splits large work into recursive calls",
                           .cli = CliOffer::Global,
                           .built_in = &fixed<kDefaultReasoningMode>,
                           .override = &O::reasoning_mode,
                           .resolved = &R::reasoning_mode});
  f(Setting<InteractionMode>{.key = "interaction_mode",
                             .file = &C::interaction_mode,
                             .about = "Plan only, apply changes, or review",
                             .cli = CliOffer::Global,
                             .built_in = &fixed<kDefaultInteractionMode>,
                             .override = &O::interaction_mode,
                             .resolved = &R::interaction_mode});
  f(Setting<BusyInputMode>{.key = "busy_input_mode",
                           .file = &C::busy_input_mode,
                           .about = "What a prompt typed while a turn runs does",
                           .cli = CliOffer::Global,
                           .built_in = &fixed<kDefaultBusyInputMode>,
                           .override = &O::busy_input_mode,
                           .resolved = &R::busy_input_mode});
  f(Setting<U64>{.key = "memory_user_char_limit",
                 .file = &C::memory_user_char_limit,
                 .about = "Character budget of the user's memory",
                 .built_in = &fixed<kDefaultMemoryUserCharLimit>,
                 .resolved = &R::memory_user_char_limit});
  f(Setting<U64>{.key = "memory_agent_char_limit",
                 .file = &C::memory_agent_char_limit,
                 .about = "Character budget of the agent's memory",
                 .built_in = &fixed<kDefaultMemoryAgentCharLimit>,
                 .resolved = &R::memory_agent_char_limit});
  f(Setting<Text>{.key = "daemon_host",
                  .file = &C::daemon_host,
                  .about = "Address the daemon is meant to listen on",
                  .built_in = [](const ComputedDefaults&) { return std::string(kDefaultDaemonHost); },
                  .resolved = &R::daemon_host});
  f(Setting<std::uint16_t>{.key = "daemon_port",
                           .file = &C::daemon_port,
                           .about = "Port the daemon is meant to listen on",
                           .built_in = &fixed<kDefaultDaemonPort>,
                           .resolved = &R::daemon_port});
  f(Setting<Text>{.key = "daemon_token",
                  .file = &C::daemon_token,
                  .about = "Token that clients of the daemon must present",
                  .cli = CliOffer::InitAndEnv});
  f(Setting<std::vector<std::string>>{.key = "daemon_allowed_origins",
                                      .file = &C::daemon_allowed_origins,
                                      .about = "More browser origins the daemon allows",
                                      .cli = CliOffer::None});
  f(Setting<theme::ThemeName>{.key = "theme",
                              .file = &C::theme,
                              .about = "Colour theme of the terminal interface",
                              .cli = CliOffer::Global,
                              .built_in = &fixed<theme::kDefaultThemeName>,
                              .override = &O::theme,
                              .resolved = &R::theme});
  // Clamped to kMinParallelAgentLimit..kMaxParallelAgentLimit after the common rule.
  f(Setting<U64>{.key = "parallel_agent_limit",
                 .file = &C::parallel_agent_limit,
                 .about = "Most workstreams of one agentic run",
                 .built_in = &fixed<kDefaultParallelAgentLimit>,
                 .resolved = &R::parallel_agent_limit});
  f(Setting<bool>{.key = "parallel_tool_calls",
                  .file = &C::parallel_tool_calls,
                  .about = "Let the model call tools in parallel (always on)",
                  .built_in = &fixed<kDefaultParallelToolCalls>,
                  .resolved = &R::parallel_tool_calls});
  f(Setting<bool>{.key = "auto_merge_safe",
                  .file = &C::auto_merge_safe,
                  .about = "Merge a safe agentic winner without asking (always on)",
                  .built_in = &fixed<kDefaultAutoMergeSafe>,
                  .resolved = &R::auto_merge_safe});
  f(Setting<VerificationPolicy>{.key = "verification_policy",
                                .file = &C::verification_policy,
                                .about = "What verification does after a failure",
                                .built_in = &fixed<kDefaultVerificationPolicy>});
  f(Setting<LspIndexing>{.key = "lsp_indexing",
                         .file = &C::lsp_indexing,
                         .about = "Language-server indexing for code maps",
                         .built_in = &fixed<kDefaultLspIndexing>,
                         .resolved = &R::lsp_indexing});
  f(Setting<SkillsMarketplace>{.key = "skills_marketplace",
                               .file = &C::skills_marketplace,
                               .about = "Offer the built-in curated skills",
                               .built_in = &fixed<kDefaultSkillsMarketplace>,
                               .resolved = &R::skills_marketplace});
}

static_assert([] {
  std::size_t n = 0;
  for_each_setting([&](const auto&) { ++n; });
  return n;
}() == kSettingCount);

/// The position of the setting stored in `field` in the table.
template <class T>
constexpr std::size_t setting_index(std::optional<T> FileConfig::*field) {
  std::size_t i = 0;
  std::size_t found = kSettingCount;
  for_each_setting([&](const auto& row) {
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(row)>::Value, T>) {
      if (row.file == field) found = i;
    }
    ++i;
  });
  return found;
}

}  // namespace kelvane::config
