#pragma once
// `kelvane models`: the hosted catalogue as this program sees it, one
// summary line and one line per public model.

#include <span>
#include <string>

#include "app/support/command_context.hpp"
#include "config/app_paths.hpp"
#include "protocol/model_catalog.hpp"

namespace kelvane::app {

/// The whole listing of `catalogue`, each line ending with a line break.
std::string format_model_listing(std::span<const protocol::ModelSummary> catalogue);

/// One model line, without its line break.
std::string format_model_line(const protocol::ModelSummary& model);

/// Resolves the settings (a missing key fails with the setup guidance),
/// fetches the catalogue and prints the listing.
void models_command(const CommandContext& ctx);

}  // namespace kelvane::app
