#pragma once
// Verifying a workstream's workspace with the repository's own commands and
// repairing it through further model turns.
//
// One attempt (`run_verification`) loads or learns the workspace's
// repository profile, takes its test commands (else its build commands, at
// most three) and runs each through the one verification runner, which
// kills a command's whole process group at its time-out. The loop around it
// (`verify_and_repair`) hands the first failure of an attempt back to the
// model as a repair request and tries again, until an attempt passes or has
// nothing to run, a failure repeats one seen before, or the thirteenth
// attempt has failed.
//
// Thread-safety: plain functions; parallel workstreams verify their own
// workspaces and learn profiles under ids of their own.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agentic/worker/workstream_report.hpp"
#include "session/record/verification_run.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}

namespace kelvane::agentic {

/// Attempts are numbered 0 to 12: at most twelve repair turns.
inline constexpr std::size_t kMaxVerificationAttempts = 13;

/// One attempt in `workspace`: the runs in command order, empty when there
/// is no profile or no command. Never fails; a stop of `stop` kills the
/// running command and skips the rest.
std::vector<repo_profile::VerificationRun> run_verification(const config::RuntimeConfig& settings,
                                                            const std::filesystem::path& workspace,
                                                            std::stop_token stop = {});

/// "Verification failed. Repair the workspace, then stop. Command: ..."
std::string repair_prompt(const repo_profile::VerificationRun& failed, const DebugPacket& packet);

/// What the attempts produced.
struct VerificationOutcome {
  /// The runs of every attempt, in the order they ran.
  std::vector<repo_profile::VerificationRun> runs;
  /// One packet per failing attempt, in attempt order.
  std::vector<DebugPacket> debug_packets;
};

/// Runs one attempt.
using VerificationAttempt = std::function<std::vector<repo_profile::VerificationRun>()>;
/// Runs one repair turn with the prompt; its error ends the loop and is
/// thrown on.
using RepairTurn = std::function<void(const std::string& prompt)>;

/// The loop of attempts and repairs; packets look up suspected files under
/// `workspace`. A stop of `stop` ends the loop before the next attempt or
/// repair, keeping what was gathered.
VerificationOutcome verify_and_repair(const std::filesystem::path& workspace,
                                      const VerificationAttempt& attempt, const RepairTurn& repair,
                                      std::stop_token stop = {});

}  // namespace kelvane::agentic
