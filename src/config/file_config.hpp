#pragma once
// config.toml: the user's persistent settings, 24 optional top-level keys.
// A missing file means every key is absent. The file is rewritten whole
// (never edited in place), owner-only and flushed, since it may hold the
// API key; comments and unknown keys do not survive a rewrite.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_paths.hpp"
#include "config/modes.hpp"
#include "theme/theme_name.hpp"

namespace kelvane::config {

/// One optional field per key; the settings table (settings_table.hpp)
/// gives each its key and the order the keys are written in.
struct FileConfig {
  std::optional<std::string> api_base_url{};
  std::optional<std::string> api_key{};
  std::optional<std::string> model{};
  std::optional<std::string> shell{};
  std::optional<WorkspaceGuard> workspace_guard{};
  std::optional<std::uint64_t> command_timeout_secs{};
  std::optional<std::uint64_t> max_tool_output_bytes{};
  std::optional<SafetyMode> safety_mode{};
  std::optional<ReasoningMode> reasoning_mode{};
  std::optional<InteractionMode> interaction_mode{};
  std::optional<BusyInputMode> busy_input_mode{};
  std::optional<std::uint64_t> memory_user_char_limit{};
  std::optional<std::uint64_t> memory_agent_char_limit{};
  std::optional<std::string> daemon_host{};
  std::optional<std::uint16_t> daemon_port{};
  std::optional<std::string> daemon_token{};
  std::optional<std::vector<std::string>> daemon_allowed_origins{};
  std::optional<theme::ThemeName> theme{};
  std::optional<std::uint64_t> parallel_agent_limit{};
  std::optional<bool> parallel_tool_calls{};
  std::optional<bool> auto_merge_safe{};
  std::optional<VerificationPolicy> verification_policy{};
  std::optional<LspIndexing> lsp_indexing{};
  std::optional<SkillsMarketplace> skills_marketplace{};

  bool operator==(const FileConfig&) const = default;
};

/// Reads `paths.config_file`. Missing: every key absent. Errors:
/// "read {path}" (unreadable, not UTF-8, or its directory cannot be
/// searched) and "parse {path}" whose cause names the key, line and column.
FileConfig load_file_config(const AppPaths& paths);

/// Writes `config` as the whole file. Refuses an existing file unless
/// `force`: "{path} already exists; rerun with --force to overwrite".
void write_file_config(const AppPaths& paths, const FileConfig& config, bool force);

/// Stores the API key, model and base URL obtained by pairing, keeping every
/// other key of the file. A blank key or model fails with the missing-setting
/// error ("api_key" first) and writes nothing; a blank base URL becomes the
/// built-in one.
FileConfig upsert_auth_config(const AppPaths& paths, std::optional<std::string> api_base_url,
                              std::string api_key, std::string model);

/// The TOML text of `config`: one "key = value" line per present key, in
/// field order. Throws under "serialize config" when a text is not UTF-8.
std::string file_config_to_toml(const FileConfig& config);

/// Reads TOML text into the record; throws the cause that "parse {path}"
/// wraps.
FileConfig parse_file_config(std::string_view toml_text);

}  // namespace kelvane::config
