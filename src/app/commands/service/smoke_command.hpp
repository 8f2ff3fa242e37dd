#pragma once
// `kelvane smoke`: proves end to end that the selected model can edit and
// check a file through the agent. One real turn in a throw-away workspace
// in the temporary directory, then the command checks the file itself.

#include <string>
#include <string_view>

#include "app/support/command_context.hpp"
#include "cli/args.hpp"

namespace kelvane::app {

/// The fixed prompt of the smoke turn ("\n" in it is a backslash and an n).
inline constexpr std::string_view kSmokePrompt =
    "Smoke test: change status.txt so its complete contents are exactly `after\\n`, then verify by reading "
    "the file. Keep the final answer under one sentence.";

/// The workspace stays after a failure, for inspection, and after a pass
/// with `--keep`.
void smoke_command(const CommandContext& ctx, const cli::SmokeArgs& args);

/// `content` in double quotes with quotes, backslashes and control
/// characters escaped, as the verification failure shows it.
std::string quoted_for_error(std::string_view content);

}  // namespace kelvane::app
