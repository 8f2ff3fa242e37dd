#pragma once
// `kelvane export` and `kelvane import`: the user's global local state
// (memory entries, recent agentic artifacts, skill and repo-profile files)
// as one JSON document, written to a file and read back on this or another
// machine. The document's shape belongs to the state layer.

#include <filesystem>
#include <optional>

#include "app/support/command_context.hpp"
#include "config/app_paths.hpp"

namespace kelvane::app {

/// The default export file name, placed beside the state database.
inline constexpr const char* kStateExportFileName = "kelvane-state-export.json";

/// `output`, else "kelvane-state-export.json" in the directory of the state
/// database (the bare name when that path has no directory).
std::filesystem::path export_target(const config::AppPaths& paths,
                                    const std::optional<std::filesystem::path>& output);

/// Writes the document as pretty JSON (no final line end) and prints
/// "Exported state to <path>". A regular file (or a new one) is replaced
/// whole, so a failed write leaves an earlier export intact; anything else
/// (a device, a pipe, a link) is written in place. Errors: the state
/// layer's, "serialize state export", "write export to <path>".
void export_state_command(const CommandContext& ctx, const std::optional<std::filesystem::path>& output);

/// Reads and applies an export document and prints "Imported state from
/// <input>". Errors: "read import file <path>", "parse state import file",
/// and the state layer's. Nothing is applied unless the file reads and
/// parses.
void import_state_command(const CommandContext& ctx, const std::filesystem::path& input);

}  // namespace kelvane::app
