#pragma once
// `kelvane map`: builds the code map of the current directory (recorded as a
// "code_map" artifact) and prints "Code map <id>: N files, M symbols, lsp
// <status>", "Project: <kind>" and, when the profile has workflow commands,
// "Checks: <commands>". `--refresh` is accepted and changes nothing: every
// map is built afresh.

#include "agentic/code_map/code_map_report.hpp"
#include "app/support/command_context.hpp"
#include "cli/args.hpp"

namespace kelvane::app {

/// The lines `map` prints for `map`.
std::string format_code_map_summary(const agentic::CodeMapReport& map);

void map_command(const CommandContext& ctx, const cli::MapArgs& args);

}  // namespace kelvane::app
