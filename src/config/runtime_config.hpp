#pragma once
// The resolved settings of one process, built from four sources: the
// command line (with its environment variables), a resumed session's
// metadata (model and API base URL only), config.toml and built-in values.
// Resolution reads no files; the only outside state it consults is $SHELL.
//
// Every setting has one row in the settings table (`for_each_setting`,
// settings_table.hpp): its
// key, its field in config.toml's record, its one-line description, where
// the command line offers it, its built-in value and the field it settles
// in `RuntimeConfig`. The file reader and writer, the resolution, the
// command line's global options and `config init` all work from that table,
// so a new setting is its fields and its row, nothing more.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/app_paths.hpp"
#include "config/modes.hpp"
#include "enums/enum_names.hpp"
#include "error/error.hpp"
#include "theme/theme_name.hpp"

namespace kelvane::config {

// config.toml's record (file_config.hpp): named here only by reference and
// member pointer, so the many files that hold settings need not compile its
// two dozen optional fields.
struct FileConfig;

/// What the command line asked for; absent means it did not say.
struct RuntimeOverrides {
  std::optional<std::string> api_base_url{};
  std::optional<std::string> api_key{};
  std::optional<std::string> model{};
  std::optional<SafetyMode> safety_mode{};
  std::optional<ReasoningMode> reasoning_mode{};
  std::optional<InteractionMode> interaction_mode{};
  std::optional<BusyInputMode> busy_input_mode{};
  std::optional<theme::ThemeName> theme{};

  bool operator==(const RuntimeOverrides&) const = default;
};

/// The two fields of a resumed session's metadata that resolution reads.
struct SessionSettings {
  std::string model{};
  std::string api_base_url{};
};

inline constexpr std::uint64_t kDefaultCommandTimeoutSecs = 120;
inline constexpr std::uint64_t kDefaultMaxToolOutputBytes = 131072;
inline constexpr std::uint64_t kDefaultMemoryUserCharLimit = 1500;
inline constexpr std::uint64_t kDefaultMemoryAgentCharLimit = 2500;
inline constexpr std::string_view kDefaultDaemonHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultDaemonPort = 8765;
inline constexpr std::uint64_t kDefaultParallelAgentLimit = 3;
inline constexpr std::uint64_t kMinParallelAgentLimit = 1;
inline constexpr std::uint64_t kMaxParallelAgentLimit = 8;
inline constexpr bool kDefaultParallelToolCalls = true;
inline constexpr bool kDefaultAutoMergeSafe = true;
inline constexpr std::uint32_t kRequestMaxTokens = 16384;
inline constexpr std::uint32_t kContextLimitTokens = 128000;

/// The resolved settings of one process; a plain value, copied into each
/// component. Holds the API key and daemon token: never log it whole.
struct RuntimeConfig {
  std::string api_base_url{};
  std::string api_key{};
  std::string model{};
  std::string shell{};
  WorkspaceGuard workspace_guard = kDefaultWorkspaceGuard;
  std::uint64_t command_timeout_secs = kDefaultCommandTimeoutSecs;
  std::uint64_t max_tool_output_bytes = kDefaultMaxToolOutputBytes;
  SafetyMode safety_mode = kDefaultSafetyMode;
  ReasoningMode reasoning_mode = kDefaultReasoningMode;
  InteractionMode interaction_mode = kDefaultInteractionMode;
  BusyInputMode busy_input_mode = kDefaultBusyInputMode;
  std::uint64_t memory_user_char_limit = kDefaultMemoryUserCharLimit;
  std::uint64_t memory_agent_char_limit = kDefaultMemoryAgentCharLimit;
  std::string daemon_host{};
  std::uint16_t daemon_port = kDefaultDaemonPort;
  std::optional<std::string> daemon_token{};
  theme::ThemeName theme = theme::kDefaultThemeName;
  std::uint64_t parallel_agent_limit = kDefaultParallelAgentLimit;
  std::uint32_t request_max_tokens = kRequestMaxTokens;
  std::uint32_t context_limit_tokens = kContextLimitTokens;
  bool parallel_tool_calls = kDefaultParallelToolCalls;
  bool auto_merge_safe = kDefaultAutoMergeSafe;
  LspIndexing lsp_indexing = kDefaultLspIndexing;
  SkillsMarketplace skills_marketplace = kDefaultSkillsMarketplace;
  AppPaths paths{};

  // Made once, in runtime_config.cpp, as `AppPaths`' are: every component
  // copies the settings.
  RuntimeConfig();
  RuntimeConfig(const RuntimeConfig& other);
  RuntimeConfig(RuntimeConfig&& other) noexcept;
  RuntimeConfig& operator=(const RuntimeConfig& other);
  RuntimeConfig& operator=(RuntimeConfig&& other) noexcept;
  ~RuntimeConfig();

  bool operator==(const RuntimeConfig&) const = default;
};

// --- The settings table ---------------------------------------------------------

/// The built-in values worked out when the process starts rather than fixed
/// when it is built. Start-up works them out once and hands the same values
/// to the command line, so that help texts and parsing agree.
struct ComputedDefaults {
  std::string api_base_url;  ///< `default_api_base_url()`
  std::string shell;         ///< `default_shell()`

  /// This process's values.
  static ComputedDefaults of_process();
};

/// The number of rows of the settings table (settings_table.hpp, which
/// checks it).
inline constexpr std::size_t kSettingCount = 24;

/// Where a resolved setting's value came from.
enum class SettingSource {
  Unset,            ///< no source gave one (a missing key or model, no daemon token)
  CommandLine,      ///< an option or its environment variable
  SessionMetadata,  ///< the resumed session (API base URL and model only)
  ConfigFile,
  BuiltIn,
};

/// How `source` is named to users: "CLI or environment", "session
/// metadata", "config file", "built-in default" (and "unset").
std::string_view source_label(SettingSource source);

/// The source of every setting, as resolution found it.
class SettingSources {
 public:
  // Made for each type of the table in runtime_config.cpp, which knows the
  // table.
  template <class T>
  SettingSource of(std::optional<T> FileConfig::*field) const;
  template <class T>
  void set(std::optional<T> FileConfig::*field, SettingSource source);

  bool operator==(const SettingSources&) const = default;

 private:
  std::array<SettingSource, kSettingCount> by_row_{};
};

// --- Resolution -------------------------------------------------------------------

/// The resolved settings before a model is required: every setting of
/// `RuntimeConfig` but its model (left empty there), the model if one was
/// given, and where each came from.
struct RuntimeConfigInputs {
  RuntimeConfig settings{};
  std::optional<std::string> model{};
  SettingSources sources{};

  bool operator==(const RuntimeConfigInputs&) const = default;
};

/// A required setting ("api_key" or "model") that no source supplied.
/// Start-up finds it in an error chain to print setup guidance.
struct MissingSettingError : ErrorMarker {
  MissingSettingError(std::string field_name, std::filesystem::path path)
      : field(std::move(field_name)), config_path(std::move(path)) {}
  /// "missing required setting '{field}'; provide it via CLI flags,
  /// environment variables, or {config_path}"
  std::string message() const;

  std::string field;
  std::filesystem::path config_path;
};

/// `value` without Unicode White_Space at either end; absent when blank.
std::optional<std::string> clean_setting(std::string value);
std::optional<std::string> clean_optional_setting(std::optional<std::string> value);

/// $SHELL (trimmed) when set, valid UTF-8 and not blank; else /bin/zsh when
/// it exists; else /bin/sh.
std::string default_shell();
/// The hosted service's API endpoint (HTTPS, no trailing slash).
std::string default_api_base_url();

/// An `Error` with the missing-setting text carrying a `MissingSettingError`.
Error missing_value_error(std::string field, const std::filesystem::path& config_path);

/// Resolves every setting and records where each came from. Never fails:
/// without an API key the key is empty and its source `Unset`.
RuntimeConfigInputs resolve_settings(AppPaths paths, FileConfig file, RuntimeOverrides overrides,
                                     const std::optional<SessionSettings>& session);

/// As `resolve_settings`, then requires an API key (missing-setting error
/// for "api_key").
RuntimeConfigInputs resolve_runtime_inputs(AppPaths paths, FileConfig file, RuntimeOverrides overrides,
                                           const std::optional<SessionSettings>& session);

/// As above, then requires a model (missing-setting error for "model").
RuntimeConfig resolve_runtime_config(AppPaths paths, FileConfig file, RuntimeOverrides overrides,
                                     const std::optional<SessionSettings>& session);

/// The settings of `inputs`, with `model` as the model.
RuntimeConfig finalize_runtime_config(RuntimeConfigInputs inputs, std::string model);

}  // namespace kelvane::config
