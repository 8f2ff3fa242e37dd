/*
 * Builds a code map of the current directory and prints a short summary of it. The local settings
 * are resolved first because the map builder takes them, and the formatter works on the finished
 * report alone.
 */
#include "app/commands/agentic/map_command.hpp"

#include "agentic/code_map/code_map.hpp"
#include "app/support/runtime.hpp"

namespace kelvane::app {

std::string format_code_map_summary(const agentic::CodeMapReport& map) {
  std::string out = "Code map " + map.id + ": " + std::to_string(map.files_sampled.size()) + " files, " +
                    std::to_string(map.symbols.size()) + " symbols, lsp " + map.lsp_status + "\n";
  out += "Project: " + map.project_kind + "\n";
  if (!map.workflow_commands.empty()) {
    out += "Checks: ";
    // The separator goes before each entry but the first: "make" and "make test" give "Checks:
    // make, make test".
    for (std::size_t i = 0; i < map.workflow_commands.size(); ++i) {
      if (i > 0) out += ", ";
      out += map.workflow_commands[i];
    }
    out += "\n";
  }
  return out;
}

void map_command(const CommandContext& ctx, const cli::MapArgs& /*args*/) {
  const LocalRuntime local = local_runtime(ctx.paths, ctx.cli);
  const std::filesystem::path& cwd = ctx.current_dir();
  const agentic::CodeMapReport map = agentic::build_code_map(local.settings, cwd);
  ctx.out.print_outside(format_code_map_summary(map));
}

}  // namespace kelvane::app
