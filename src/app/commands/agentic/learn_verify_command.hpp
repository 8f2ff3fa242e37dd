#pragma once
// `kelvane learn`: learns (or reuses) the profile of the repository holding
// the current directory and prints its summary, and with `--print` the whole
// profile. `kelvane verify`: runs the profile's verification commands, or
// the one given with `--command`, through the user's shell, prints each
// result and records it as a `verification_run` event in a session. A
// failing verification command is a result, not an error: verify still
// succeeds.
//
// Sessions are reached through the context's `SessionAccess`, so the
// commands do not depend on how sessions are stored.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/command_context.hpp"
#include "cli/args.hpp"
#include "repo_profile/repo_profile.hpp"
#include "session/record/verification_run.hpp"

namespace kelvane::app {

/// "Repo profile: <root> (<kind>, <n> workflow command[s])\n" and one
/// "- <name> [<category> confidence <c>]: <command>\n" line per command.
std::string format_profile_summary(const repo_profile::RepoProfile& profile);

/// "verify passed|failed> <command> (<ms> ms)\n", then "stdout>\n<text>\n"
/// and "stderr>\n<text>\n" for the streams whose trimmed summary is not
/// empty.
std::string format_verification_run(const repo_profile::VerificationRun& run);

void learn_command(const CommandContext& ctx, const cli::LearnArgs& args);

void verify_command(const CommandContext& ctx, const cli::VerifyArgs& args);

}  // namespace kelvane::app
