#pragma once
// `kelvane sessions`: one line per saved session, newest first, with
// markers for hosted, cleanly closed and unclosed sessions; with `--remote`
// also the hosted sessions this machine does not have.

#include <string>
#include <vector>

#include "app/support/command_context.hpp"
#include "cli/args.hpp"
#include "session/record/session_metadata.hpp"

namespace kelvane::app {

/// One listing line: location marker ("☁" for a hosted session, else a
/// blank), state marker ("✓" closed, "⚠" unclosed with events, else a
/// blank), a blank, the update time, the id, the title or "(untitled)" and
/// the directory, two blanks apart; with a line end.
std::string format_session_line(const session::SessionMetadata& metadata);

void sessions_command(const CommandContext& ctx, const cli::SessionsArgs& args);

}  // namespace kelvane::app
