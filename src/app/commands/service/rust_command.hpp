#pragma once
// `kelvane rust audit|repair|ci-diagnose`: sends a snapshot of the current
// repository to the hosted Rust service, records and prints its answer and,
// for `repair` and `ci-diagnose` with `--apply`, applies the patch it
// returned. The service does the work; the command only submits and
// reports.

#include "app/support/command_context.hpp"
#include "cli/commands.hpp"

namespace kelvane::app {

void rust_command(const CommandContext& ctx, const cli::RustArgs& args);

}  // namespace kelvane::app
