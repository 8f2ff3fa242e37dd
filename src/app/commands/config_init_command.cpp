/*
 * Writes a config file from command-line arguments once a model has been selected from the
 * catalogue. The same builder is used twice: first with a placeholder model, for the settings the
 * catalogue request needs, then with the chosen model, for the file itself. Writing comes last, so
 * a missing key, a failed request or a failed selection throws before the file is touched.
 */
#include "app/commands/config_init_command.hpp"

#include "app/output.hpp"
#include "enums/enum_names.hpp"

namespace kelvane::app {
namespace {

// The parser lets only canonical names through, so these always convert.
template <class E>
E choice(const std::string& text) {
  return config::parse_mode<E>(text);
}

// Looks the name up in the enum's table itself instead of going through `parse_mode`; a name not
// in it throws.
theme::ThemeName theme_choice(const std::string& text) {
  if (auto value = enums::from_string<theme::ThemeName>(text)) return *value;
  throw Error(enums::unknown_variant_message<theme::ThemeName>(text));
}

}  // namespace

config::FileConfig file_config_from_init_args(const cli::ConfigInitArgs& args, std::string api_base_url,
                                              std::string api_key, std::string model) {
  // Designated initializers must follow the order in which `FileConfig` declares its members, so a
  // new setting has to be added at its matching place. Two values do not come from the arguments:
  // the allowed origins stay unset and the verification policy is `KeepGoing`.
  return config::FileConfig{
      .api_base_url = std::move(api_base_url),
      .api_key = std::move(api_key),
      .model = std::move(model),
      .shell = args.shell,
      .workspace_guard = choice<config::WorkspaceGuard>(args.workspace_guard),
      .command_timeout_secs = args.command_timeout_secs,
      .max_tool_output_bytes = args.max_tool_output_bytes,
      .safety_mode = choice<config::SafetyMode>(args.safety_mode),
      .reasoning_mode = choice<config::ReasoningMode>(args.reasoning_mode),
      .interaction_mode = choice<config::InteractionMode>(args.interaction_mode),
      .busy_input_mode = choice<config::BusyInputMode>(args.busy_input_mode),
      .memory_user_char_limit = args.memory_user_char_limit,
      .memory_agent_char_limit = args.memory_agent_char_limit,
      .daemon_host = args.daemon_host,
      .daemon_port = args.daemon_port,
      .daemon_token = args.daemon_token,
      .daemon_allowed_origins = std::nullopt,
      .theme = theme_choice(args.theme),
      .parallel_agent_limit = args.parallel_agent_limit,
      .parallel_tool_calls = args.parallel_tool_calls,
      .auto_merge_safe = args.auto_merge_safe,
      .verification_policy = config::VerificationPolicy::KeepGoing,
      .lsp_indexing = choice<config::LspIndexing>(args.lsp_indexing),
      .skills_marketplace = choice<config::SkillsMarketplace>(args.skills_marketplace),
  };
}

void config_init_command(const CommandContext& ctx, const cli::ConfigInitArgs& args) {
  const config::AppPaths& paths = ctx.paths;
  // The key has no default, so a missing one ends the command here, before any request. The base
  // address falls back to the default instead.
  auto api_key = config::clean_optional_setting(args.api_key);
  if (!api_key) throw config::missing_value_error("api_key", paths.config_file);
  std::string api_base_url =
      config::clean_optional_setting(args.api_base_url).value_or(config::default_api_base_url());

  // Throwaway settings for the catalogue request only.
  const config::FileConfig given =
      file_config_from_init_args(args, api_base_url, *api_key, std::string(kCatalogPlaceholderModel));
  // The address and key are copied here, not moved, because both are needed again when the file is
  // written.
  config::RuntimeOverrides overrides{.api_base_url = api_base_url, .api_key = *api_key};
  const config::RuntimeConfig settings = config::finalize_runtime_config(
      config::resolve_runtime_inputs(paths, given, std::move(overrides), std::nullopt),
      std::string(kCatalogPlaceholderModel));
  const auto catalogue = ctx.fetch_catalog(settings);

  // The third argument is true exactly when no model was named on the command line.
  const protocol::ModelSummary chosen = with_context("select model before writing config", [&] {
    return select_model(catalogue, args.model, !args.model.has_value(), false);
  });

  // The last use of the address and key, so they can be moved from now on. The model written is
  // the id of the selected catalogue entry, not the text the user typed.
  config::write_file_config(
      paths, file_config_from_init_args(args, std::move(api_base_url), std::move(*api_key), chosen.id),
      args.force);
  ctx.out.print("Wrote " + paths.config_file.string() + "\nSelected model: " + chosen.id + "\n");
}

}  // namespace kelvane::app
