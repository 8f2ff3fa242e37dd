/*
 * Settles each setting from its competing sources and records which one won. resolve_settings
 * makes one pass over the settings table, then handles the base URL, API key, model and daemon
 * token by separate rules. The stricter entry points build on it in turn: resolve_runtime_inputs
 * demands a key, resolve_runtime_config also demands a model, and finalize_runtime_config puts the
 * model into the settings. The recorded sources steer this too, since a key counts as missing when
 * its source is still Unset.
 */
#include "config/runtime_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "config/settings_table.hpp"
#include "text/unicode.hpp"

#ifndef KELVANE_DEFAULT_API_BASE_URL
// Used only when the build has not defined the macro itself.
#define KELVANE_DEFAULT_API_BASE_URL "https://api.kelvanet.com"
#endif

namespace kelvane::config {

// Every row of the settings table has a field of its own. Checked here, once,
// rather than in every file that includes the table. (That each resolved row
// has a built-in value is checked by a test: under the sanitizers g++ cannot
// compare a function's address with null while compiling.)
static_assert([] {
  bool ok = true;
  std::size_t i = 0;
  for_each_setting([&](const auto& row) {
    // Rows are visited in order, so row n must map back to n. If rows 3 and 7 named the same
    // field, setting_index would return one number for both and the check would fail for at least
    // one.
    if (setting_index(row.file) != i++) ok = false;
  });
  return ok;
}());

RuntimeConfig::RuntimeConfig() = default;
RuntimeConfig::RuntimeConfig(const RuntimeConfig& other) = default;
RuntimeConfig::RuntimeConfig(RuntimeConfig&& other) noexcept = default;
RuntimeConfig& RuntimeConfig::operator=(const RuntimeConfig& other) = default;
RuntimeConfig& RuntimeConfig::operator=(RuntimeConfig&& other) noexcept = default;
RuntimeConfig::~RuntimeConfig() = default;

template <class T>
SettingSource SettingSources::of(std::optional<T> FileConfig::*field) const {
  // by_row_ starts out zeroed, which is SettingSource::Unset, so a setting nobody recorded reads
  // as Unset. That enumerator has to stay first.
  return by_row_[setting_index(field)];
}
template <class T>
void SettingSources::set(std::optional<T> FileConfig::*field, SettingSource source) {
  by_row_[setting_index(field)] = source;
}

// The reading and the setting of a source for each type of value the table
// holds.
#define KELVANE_SETTING_SOURCES_FOR(T)                                                \
  template SettingSource SettingSources::of<T>(std::optional<T> FileConfig::*) const; \
  template void SettingSources::set<T>(std::optional<T> FileConfig::*, SettingSource);
// The template bodies are visible only in this source file, so other files link against these
// instantiations. A row with a new value type needs a line here, or its users fail to link.
KELVANE_SETTING_SOURCES_FOR(std::string)
KELVANE_SETTING_SOURCES_FOR(std::vector<std::string>)
KELVANE_SETTING_SOURCES_FOR(std::uint64_t)
KELVANE_SETTING_SOURCES_FOR(std::uint16_t)
KELVANE_SETTING_SOURCES_FOR(bool)
KELVANE_SETTING_SOURCES_FOR(WorkspaceGuard)
KELVANE_SETTING_SOURCES_FOR(SafetyMode)
KELVANE_SETTING_SOURCES_FOR(ReasoningMode)
KELVANE_SETTING_SOURCES_FOR(InteractionMode)
KELVANE_SETTING_SOURCES_FOR(BusyInputMode)
KELVANE_SETTING_SOURCES_FOR(theme::ThemeName)
KELVANE_SETTING_SOURCES_FOR(VerificationPolicy)
KELVANE_SETTING_SOURCES_FOR(LspIndexing)
KELVANE_SETTING_SOURCES_FOR(SkillsMarketplace)
#undef KELVANE_SETTING_SOURCES_FOR

namespace {

// Holds a reference, so the optional must outlive the call to first_configured. resolve_settings
// passes its own locals and members of its parameters.
struct Candidate {
  const std::optional<std::string>& value;
  SettingSource source;
};

/// The first candidate that is configured, trimmed, with its source.
std::optional<std::pair<std::string, SettingSource>> first_configured(
    std::initializer_list<Candidate> candidates) {
  // List order is rank. A blank candidate is passed over rather than ending the search: with "  "
  // on the command line and "abc" in the file, the result is "abc" from ConfigFile.
  for (const Candidate& c : candidates) {
    if (auto cleaned = clean_optional_setting(c.value)) return std::pair{std::move(*cleaned), c.source};
  }
  return std::nullopt;
}

}  // namespace

ComputedDefaults ComputedDefaults::of_process() { return {default_api_base_url(), default_shell()}; }

std::string_view source_label(SettingSource source) {
  switch (source) {
    case SettingSource::CommandLine:
      return "CLI or environment";
    case SettingSource::SessionMetadata:
      return "session metadata";
    case SettingSource::ConfigFile:
      return "config file";
    case SettingSource::BuiltIn:
      return "built-in default";
    case SettingSource::Unset:
      break;
  }
  return "unset";
}

std::string MissingSettingError::message() const {
  return "missing required setting '" + field + "'; provide it via CLI flags, environment variables, or " +
         config_path.string();
}

// `trimmed` is a view into `value`. If nothing was cut, the original string is returned without
// copying its text; otherwise a new one is built, as when " abc " (5 bytes) becomes "abc" (3
// bytes).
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

std::string default_shell() {
  if (const char* shell = std::getenv("SHELL")) {
    const std::string_view trimmed = text::trim(shell);
    // A blank or non-UTF-8 $SHELL is treated as if it were not set, and the search goes on below.
    if (!trimmed.empty() && text::is_valid_utf8(trimmed)) return std::string(trimmed);
  }
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; it counts as "not there" and
  // /bin/sh is returned, which is not checked.
  if (std::filesystem::exists("/bin/zsh", ec)) return "/bin/zsh";
  return "/bin/sh";
}

std::string default_api_base_url() { return KELVANE_DEFAULT_API_BASE_URL; }

Error missing_value_error(std::string field, const std::filesystem::path& config_path) {
  MissingSettingError marker(std::move(field), config_path);
  // The text must be built before the marker is moved into the Error, because message() reads the
  // marker's own strings.
  std::string text = marker.message();
  return Error(std::move(text), std::move(marker));
}

RuntimeConfigInputs resolve_settings(AppPaths paths, FileConfig file, RuntimeOverrides overrides,
                                     const std::optional<SessionSettings>& session) {
  RuntimeConfigInputs inputs;
  RuntimeConfig& out = inputs.settings;
  SettingSources& sources = inputs.sources;
  const ComputedDefaults defaults = ComputedDefaults::of_process();

  for_each_setting([&](const auto& row) {
    // A row without a target field is left out of this pass, and its source stays Unset unless the
    // code further down sets it.
    if (row.resolved == nullptr) return;
    auto& value = out.*row.resolved;
    // The null test must come first, since applying a null member pointer is undefined behaviour.
    // Values are moved out of the by-value parameters, which works for `file` because no two rows
    // share a field.
    if (row.override != nullptr && overrides.*row.override) {
      value = std::move(*(overrides.*row.override));
      sources.set(row.file, SettingSource::CommandLine);
    } else if (file.*row.file) {
      value = std::move(*(file.*row.file));
      sources.set(row.file, SettingSource::ConfigFile);
    } else {
      value = row.built_in(defaults);
      sources.set(row.file, SettingSource::BuiltIn);
    }
  });
  // Applied after the source is chosen, so it covers every source: 0 becomes 1 and 20 becomes 8.
  // The recorded source does not change.
  out.parallel_agent_limit =
      std::clamp(out.parallel_agent_limit, kMinParallelAgentLimit, kMaxParallelAgentLimit);

  // The API's address, key and model are trimmed, and a blank one counts as
  // not given. The session's base URL ranks below the file's; its model
  // above it.
  const std::optional<std::string> session_base_url =
      session ? std::optional<std::string>(session->api_base_url) : std::nullopt;
  const std::optional<std::string> session_model =
      session ? std::optional<std::string>(session->model) : std::nullopt;
  auto base_url = first_configured({{overrides.api_base_url, SettingSource::CommandLine},
                                    {file.api_base_url, SettingSource::ConfigFile},
                                    {session_base_url, SettingSource::SessionMetadata}});
  // From here on base_url holds a value, so the dereferences below need no check.
  if (!base_url) base_url = std::pair{defaults.api_base_url, SettingSource::BuiltIn};
  out.api_base_url = std::move(base_url->first);
  sources.set(&FileConfig::api_base_url, base_url->second);

  // The key has no session or built-in fallback. If both candidates are blank or absent, it stays
  // empty and its source Unset, which resolve_runtime_inputs tests.
  if (auto key = first_configured(
          {{overrides.api_key, SettingSource::CommandLine}, {file.api_key, SettingSource::ConfigFile}})) {
    out.api_key = std::move(key->first);
    sources.set(&FileConfig::api_key, key->second);
  }

  if (auto model = first_configured({{overrides.model, SettingSource::CommandLine},
                                     {session_model, SettingSource::SessionMetadata},
                                     {file.model, SettingSource::ConfigFile}})) {
    // The model goes into inputs.model, while settings.model stays empty until
    // finalize_runtime_config fills it.
    inputs.model = std::move(model->first);
    sources.set(&FileConfig::model, model->second);
  }

  // Taken as written, like the shell and the daemon's host.
  if (file.daemon_token) {
    out.daemon_token = std::move(file.daemon_token);
    sources.set(&FileConfig::daemon_token, SettingSource::ConfigFile);
  }

  out.paths = std::move(paths);
  return inputs;
}

RuntimeConfigInputs resolve_runtime_inputs(AppPaths paths, FileConfig file, RuntimeOverrides overrides,
                                           const std::optional<SessionSettings>& session) {
  RuntimeConfigInputs inputs =
      resolve_settings(std::move(paths), std::move(file), std::move(overrides), session);
  if (inputs.sources.of(&FileConfig::api_key) == SettingSource::Unset) {
    throw missing_value_error("api_key", inputs.settings.paths.config_file);
  }
  return inputs;
}

RuntimeConfig resolve_runtime_config(AppPaths paths, FileConfig file, RuntimeOverrides overrides,
                                     const std::optional<SessionSettings>& session) {
  RuntimeConfigInputs inputs =
      resolve_runtime_inputs(std::move(paths), std::move(file), std::move(overrides), session);
  // The key was already checked in the call above, so when both are missing the error names
  // "api_key".
  if (!inputs.model) throw missing_value_error("model", inputs.settings.paths.config_file);
  // Taken out before the call below: moving `inputs` and its model in one argument list would
  // depend on the order in which the arguments are evaluated.
  std::string model = std::move(*inputs.model);
  return finalize_runtime_config(std::move(inputs), std::move(model));
}

// Uses `model` as given, with no trimming or blank check, and ignores inputs.model. The recorded
// sources are dropped, so a caller that wants them must read them first.
RuntimeConfig finalize_runtime_config(RuntimeConfigInputs inputs, std::string model) {
  RuntimeConfig config = std::move(inputs.settings);
  config.model = std::move(model);
  return config;
}

}  // namespace kelvane::config
