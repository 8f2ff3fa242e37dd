#include "config/runtime_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "text/unicode.hpp"

#ifndef KELVANE_DEFAULT_API_BASE_URL
#define KELVANE_DEFAULT_API_BASE_URL "https://api.kelvanet.com"
#endif

namespace kelvane::config {
namespace {

template <class T>
T first_of(std::optional<T> a, std::optional<T> b, T fallback) {
  if (a) return std::move(*a);
  if (b) return std::move(*b);
  return fallback;
}

}  // namespace

std::string MissingSettingError::message() const {
  return "missing required setting '" + field + "'; provide it via CLI flags, environment variables, or " +
         config_path.string();
}

std::optional<std::string> clean_setting(std::string value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() == value.size()) return value;
  return std::string(trimmed);
}

std::optional<std::string> clean_optional_setting(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  return clean_setting(std::move(*value));
}

bool setting_is_configured(const std::optional<std::string>& value) {
  return value && !text::trim(*value).empty();
}

std::string default_shell() {
  if (const char* shell = std::getenv("SHELL")) {
    const std::string_view trimmed = text::trim(shell);
    if (!trimmed.empty() && text::is_valid_utf8(trimmed)) return std::string(trimmed);
  }
  std::error_code ec;
  if (std::filesystem::exists("/bin/zsh", ec)) return "/bin/zsh";
  return "/bin/sh";
}

std::string default_daemon_host() { return "127.0.0.1"; }

std::string default_api_base_url() { return KELVANE_DEFAULT_API_BASE_URL; }

Error missing_value_error(std::string field, const std::filesystem::path& config_path) {
  MissingSettingError marker(std::move(field), config_path);
  std::string text = marker.message();
  return Error(std::move(text), std::move(marker));
}

RuntimeConfigInputs resolve_runtime_inputs(AppPaths paths, FileConfig file, RuntimeOverrides overrides,
                                           const std::optional<SessionSettings>& session) {
  RuntimeConfigInputs inputs;
  RuntimeConfig& out = inputs.settings;

  // The session's base URL ranks below the file's; its model above it.
  auto base_url = clean_optional_setting(std::move(overrides.api_base_url));
  if (!base_url) base_url = clean_optional_setting(std::move(file.api_base_url));
  if (!base_url && session) base_url = clean_setting(session->api_base_url);
  out.api_base_url = base_url ? std::move(*base_url) : default_api_base_url();

  auto key = clean_optional_setting(std::move(overrides.api_key));
  if (!key) key = clean_optional_setting(std::move(file.api_key));
  if (!key) throw missing_value_error("api_key", paths.config_file);
  out.api_key = std::move(*key);

  inputs.model = clean_optional_setting(std::move(overrides.model));
  if (!inputs.model && session) inputs.model = clean_setting(session->model);
  if (!inputs.model) inputs.model = clean_optional_setting(std::move(file.model));

  // Taken as written: a shell path or host with blanks is the user's choice.
  out.shell = file.shell ? std::move(*file.shell) : default_shell();
  out.command_timeout_secs = file.command_timeout_secs.value_or(kDefaultCommandTimeoutSecs);
  out.max_tool_output_bytes = file.max_tool_output_bytes.value_or(kDefaultMaxToolOutputBytes);
  out.memory_user_char_limit = file.memory_user_char_limit.value_or(kDefaultMemoryUserCharLimit);
  out.memory_agent_char_limit = file.memory_agent_char_limit.value_or(kDefaultMemoryAgentCharLimit);
  out.daemon_port = file.daemon_port.value_or(kDefaultDaemonPort);
  out.parallel_agent_limit = std::clamp(file.parallel_agent_limit.value_or(kDefaultParallelAgentLimit),
                                        kMinParallelAgentLimit, kMaxParallelAgentLimit);
  out.daemon_host = file.daemon_host ? std::move(*file.daemon_host) : default_daemon_host();
  out.daemon_token = std::move(file.daemon_token);

  out.safety_mode = first_of(overrides.safety_mode, file.safety_mode, kDefaultSafetyMode);
  out.reasoning_mode = first_of(overrides.reasoning_mode, file.reasoning_mode, kDefaultReasoningMode);
  out.interaction_mode = first_of(overrides.interaction_mode, file.interaction_mode, kDefaultInteractionMode);
  out.busy_input_mode = first_of(overrides.busy_input_mode, file.busy_input_mode, kDefaultBusyInputMode);
  out.theme = first_of(overrides.theme, file.theme, theme::kDefaultThemeName);
  out.workspace_guard = file.workspace_guard.value_or(kDefaultWorkspaceGuard);
  out.parallel_tool_calls = file.parallel_tool_calls.value_or(true);
  out.auto_merge_safe = file.auto_merge_safe.value_or(true);
  out.lsp_indexing = file.lsp_indexing.value_or(kDefaultLspIndexing);
  out.skills_marketplace = file.skills_marketplace.value_or(kDefaultSkillsMarketplace);

  out.request_max_tokens = kRequestMaxTokens;
  out.context_limit_tokens = kContextLimitTokens;
  out.paths = std::move(paths);
  return inputs;
}

RuntimeConfig resolve_runtime_config(AppPaths paths, FileConfig file, RuntimeOverrides overrides,
                                     const std::optional<SessionSettings>& session) {
  RuntimeConfigInputs inputs =
      resolve_runtime_inputs(std::move(paths), std::move(file), std::move(overrides), session);
  if (!inputs.model) throw missing_value_error("model", inputs.settings.paths.config_file);
  std::string model = std::move(*inputs.model);
  return finalize_runtime_config(std::move(inputs), std::move(model));
}

RuntimeConfig finalize_runtime_config(RuntimeConfigInputs inputs, std::string model) {
  RuntimeConfig config = std::move(inputs.settings);
  config.model = std::move(model);
  return config;
}

}  // namespace kelvane::config
