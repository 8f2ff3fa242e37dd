#pragma once
// `kelvane transcript`: writes one saved session's events as a Markdown
// document and says where it went. The session is named by its id or by
// the beginning of one; without `--output` the file is "<id>.md" in the
// current directory.

#include "app/support/command_context.hpp"
#include "cli/args.hpp"

namespace kelvane::app {

void transcript_command(const CommandContext& ctx, const cli::TranscriptArgs& args);

}  // namespace kelvane::app
