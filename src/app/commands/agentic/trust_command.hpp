#pragma once
// `kelvane trust`: prints the most recently updated stored trust report as
// stored (pretty JSON, keys sorted). Without one it scores the most
// recently updated saved session, records the report as a "trust_report"
// artifact titled "Trust report" scoped to that session, and prints it.
// `--latest` is accepted and changes nothing.

#include "app/support/command_context.hpp"
#include "cli/args.hpp"

namespace kelvane::app {

void trust_command(const CommandContext& ctx, const cli::TrustArgs& args);

}  // namespace kelvane::app
