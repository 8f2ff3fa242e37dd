#pragma once
// `kelvane config init`: writes config.toml in one step from its options.
// It requires an API key and checks it against the hosted catalogue, so that
// the file names a model the service publishes; an existing file is only
// replaced with `--force`. The file is written owner-only through a
// temporary file and a rename, so a failed write leaves the old one intact.

#include "app/support/command_context.hpp"
#include "cli/commands.hpp"
#include "config/app_paths.hpp"
#include "config/file_config.hpp"

namespace kelvane::app {

/// The file contents `args` ask for, with `model` as the model.
config::FileConfig file_config_from_init_args(const cli::ConfigInitArgs& args, std::string api_base_url,
                                              std::string api_key, std::string model);

/// Runs the command; prints "Wrote <path>" and "Selected model: <id>".
void config_init_command(const CommandContext& ctx, const cli::ConfigInitArgs& args);

}  // namespace kelvane::app
