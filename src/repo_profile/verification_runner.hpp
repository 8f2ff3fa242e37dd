#pragma once
// Running one verification command of a repository as `<shell> -lc
// <command>` (with the caller's PATH first again after the login profile,
// process/login_shell.hpp) in the repository root joined with the command's
// working directory, and recording the outcome as a `VerificationRun`.
//
// The child goes through the process runner: standard input from /dev/null,
// its own process group, secret variables removed. A time-out kills the
// whole group, so a hung test suite never outlives the run. Only the first
// half of the output byte limit of each stream (plus a few bytes to decide
// the last character) is kept in memory; the rest is drained and dropped,
// which gives the same summaries as keeping it all.
//
// Thread-safety: calls are independent; each owns its child.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "repo_profile/repo_profile.hpp"
#include "session/record/verification_run.hpp"

namespace kelvane::repo_profile {

/// Runs `command` and returns its record; never throws for anything the
/// child does. A program that cannot be started, a working directory that
/// cannot be entered and a NUL character give `success` false, no exit code,
/// an empty `stdout_summary` and the reason in `stderr_summary` ("{system
/// description} (os error {n})", "nul byte found in provided data"); a
/// time-out gives "command timed out after {timeout_secs}s" and discards the
/// output read so far. A stopped `stop` kills the group and returns such a
/// record with "command cancelled", for callers that drop it.
///
/// Each summary is the lossily decoded stream cut with `truncate_bytes` to
/// `max_output_bytes / 2`. A time-out too large for the clock means none.
VerificationRun run_verification_command(const std::filesystem::path& repo_root, std::string_view shell,
                                         const WorkflowCommand& command, std::uint64_t timeout_secs,
                                         std::uint64_t max_output_bytes,
                                         std::optional<std::uint32_t> source_profile_version,
                                         std::stop_token stop = {});

}  // namespace kelvane::repo_profile
