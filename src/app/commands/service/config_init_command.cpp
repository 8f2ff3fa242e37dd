/*
 * Collects the settings for a new config file, tries them with one catalogue request and writes
 * the file last. Control runs straight down: clean the key and base URL, fetch the catalogue, pick
 * a model from it, write, report. One builder makes both the temporary file settings and the final
 * ones, so these differ only in their model. An exception from an earlier step leaves the function
 * before the write is reached.
 */
#include "app/commands/service/config_init_command.hpp"

#include "app/output.hpp"
#include "app/support/runtime.hpp"
#include "model_catalog/select_model.hpp"

namespace kelvane::app {

config::FileConfig file_config_from_init_args(const cli::ConfigInitArgs& args, std::string api_base_url,
                                              std::string api_key, std::string model) {
  // Starts from a copy of all the given settings, so options other than the three set below reach
  // the file unchanged.
  config::FileConfig file = args.settings;
  file.api_base_url = std::move(api_base_url);
  file.api_key = std::move(api_key);
  file.model = std::move(model);
  return file;
}

void config_init_command(const CommandContext& ctx, const cli::ConfigInitArgs& args) {
  const config::AppPaths& paths = ctx.paths;
  const config::FileConfig& given = args.settings;
  auto api_key = config::clean_optional_setting(given.api_key);
  if (!api_key) throw config::missing_value_error("api_key", paths.config_file);
  std::string api_base_url =
      config::clean_optional_setting(given.api_base_url).value_or(config::default_api_base_url());

  // Throwaway settings for the catalogue request only.
  config::RuntimeOverrides overrides{.api_base_url = api_base_url, .api_key = *api_key};
  const config::RuntimeConfig settings = config::finalize_runtime_config(
      config::resolve_runtime_inputs(
          paths,
          file_config_from_init_args(args, api_base_url, *api_key, std::string(kCatalogPlaceholderModel)),
          std::move(overrides), std::nullopt),
      std::string(kCatalogPlaceholderModel));
  const auto catalogue = ctx.fetch_catalog(settings);

  const protocol::ModelSummary chosen = with_context("select model before writing config", [&] {
    return model_catalog::select_model(
        catalogue, given.model,
        given.model ? model_catalog::ModelRequest::FromCommandLine : model_catalog::ModelRequest::Saved,
        model_catalog::Runnable::NotRequired);
  });

  // Both strings are moved away here, so this has to stay their last use.
  config::write_file_config(
      paths, file_config_from_init_args(args, std::move(api_base_url), std::move(*api_key), chosen.id),
      args.force);
  ctx.out.print_outside("Wrote " + paths.config_file.string() + "\nSelected model: " + chosen.id + "\n");
}

}  // namespace kelvane::app
