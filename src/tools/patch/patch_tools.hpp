#pragma once
// The patch tools, "apply_patch" and "apply_multi_patch": the model sends a unified diff, or only its
// hunks, for a file it read; the hunks must fit the file exactly (the
// applier of diff/apply.hpp) or nothing is written. A file that changed on
// disk since the model read it is refused when the model sends the time it
// read. A patched file keeps its permission bits, gets a backup beside it
// (tools/file/backup.hpp) and is replaced whole, flushed before the rename.
// Uses the base layer's diff, fs and text pieces.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diff/patch.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}

namespace kelvane::tools {

/// The tool bodies. Each reads its argument record first; errors are
/// thrown, and the executor (tools/tool_executor.hpp) makes them results.
/// A stop requested ends a read or copy between two blocks with "tool call
/// cancelled".
ToolRunResult apply_patch(const config::RuntimeConfig& config, const std::filesystem::path& root,
                          std::string_view arguments, std::stop_token stop = {});
ToolRunResult apply_multi_patch(const config::RuntimeConfig& config, const std::filesystem::path& root,
                                std::string_view arguments, std::stop_token stop = {});

/// The model's patch text made ready to parse: without the lines before its
/// first one that holds anything but Unicode whitespace, and without the
/// line feeds and empty lines after its last line, which is kept whole (its
/// trailing blanks, tabs or carriage return are the hunk's content). A text
/// starting with "---", or with git's "diff --git" header line (whose
/// "index" and mode lines the parser skips), is taken as a whole diff,
/// anything else holding "@@" as hunks of the file `path_text` (as the model
/// wrote it), under a "--- " and a "+++ " line naming it. Either way a line
/// feed ends it. Throws
/// "patch must be a unified diff or hunk body containing @@ markers" for
/// anything else.
std::string normalize_patch(std::string_view path_text, std::string_view patch);

/// What the model is shown when a hunk does not fit: the old lines of the
/// patch's first hunk (context and removed alike, each " " and its text with
/// its line ending), and the file's lines from that hunk's old start on, as
/// many as there are old lines but at least three, as far as the file goes.
/// `file_lines` are the file's lines without their endings.
std::pair<std::vector<std::string>, std::vector<std::string>> extract_failing_hunk_context(
    const std::vector<diff::Hunk>& hunks, const std::vector<std::string_view>& file_lines);

}  // namespace kelvane::tools
