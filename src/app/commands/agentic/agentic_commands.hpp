#pragma once
// `kelvane debug` (a debug packet from one command run here, or from the
// newest failed verification run of the most recently updated session) and
// `kelvane agents list|show|cancel|merge|undo` (the command-line window on
// the agentic artifacts). Each prints only after its last step that can
// fail, so a failed command leaves standard output empty.

#include <map>
#include <string>
#include <vector>

#include "app/support/command_context.hpp"
#include "cli/commands.hpp"
#include "state/records.hpp"

namespace kelvane::app {

/// `kelvane debug`: prints the packet as pretty JSON.
void debug_command(const CommandContext& ctx, const cli::DebugArgs& args);

/// "No agent workstreams.\n", or one "<updated>  <id>  <status>  <title>"
/// line per artifact; the line of a workstream in `interrupted_undos`
/// (workstream id to merge artifact id) ends with two blanks and
/// "undo interrupted: run `kelvane agents undo <id>` again".
std::string format_workstream_list(const std::vector<state::AgenticArtifactRecord>& artifacts,
                                   const std::map<std::string, std::string>& interrupted_undos = {});

/// `kelvane agents ...`.
void agents_command(const CommandContext& ctx, const cli::AgentsArgs& args);

}  // namespace kelvane::app
