/*
 * Runs a workspace's verification commands and drives the loop of verifying and repairing. The
 * commands come from the workspace's profile, loaded or freshly learned. The loop knows its
 * attempt and its repair turn only as callables, turns the first failure of each attempt into a
 * debug packet and a prompt, and ends on success, a repeated fingerprint, the attempt limit or a
 * stop.
 */
#include "agentic/verification/verification.hpp"

#include <optional>
#include <set>

#include "agentic/verification/debug_packet.hpp"
#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "log/best_effort.hpp"
#include "repo_profile/profile_store.hpp"
#include "repo_profile/verification_commands.hpp"
#include "repo_profile/verification_runner.hpp"

namespace kelvane::agentic {
namespace {

// The stored profile of the workspace, else a freshly learned one stored
// under the workspace's own id; neither failure is reported.
std::optional<repo_profile::RepoProfile> workspace_profile(const config::RuntimeConfig& settings,
                                                           const std::filesystem::path& workspace) {
  // Only `Error` is caught. A failed load falls through to learning, just as a missing profile
  // does; any other exception leaves the function.
  try {
    if (auto stored = repo_profile::load_profile(settings.paths.repo_profiles_dir, workspace)) return stored;
  } catch (const Error&) {
    log::best_effort_failed("kelvane::agentic", "load repository profile of workspace");
  }
  try {
    return repo_profile::learn_profile(settings.paths, workspace, false);
  } catch (const Error&) {
    log::best_effort_failed("kelvane::agentic", "learn repository profile of workspace");
    return std::nullopt;
  }
}

}  // namespace

std::vector<repo_profile::VerificationRun> run_verification(const config::RuntimeConfig& settings,
                                                            const std::filesystem::path& workspace,
                                                            std::stop_token stop) {
  const std::optional<repo_profile::RepoProfile> profile = workspace_profile(settings, workspace);
  // Called even without a profile, so what to run in that case is decided there.
  const std::vector<repo_profile::WorkflowCommand> commands =
      repo_profile::verification_commands(profile, std::nullopt, std::nullopt);
  const std::optional<std::uint32_t> version =
      profile ? std::optional<std::uint32_t>(profile->version) : std::nullopt;
  std::vector<repo_profile::VerificationRun> runs;
  for (const repo_profile::WorkflowCommand& command : commands) {
    // Checked between commands, so a stop keeps the runs already made. The same token also goes
    // into each run.
    if (stop.stop_requested()) break;
    runs.push_back(repo_profile::run_verification_command(workspace, settings.shell, command,
                                                          settings.command_timeout_secs,
                                                          settings.max_tool_output_bytes, version, stop));
  }
  return runs;
}

std::string repair_prompt(const repo_profile::VerificationRun& failed, const DebugPacket& packet) {
  // Carries both summaries whole, although the fingerprint covers just their first lines.
  return "Verification failed. Repair the workspace, then stop. Command: " + failed.command +
         "\nFingerprint: " + packet.fingerprint + "\nstdout:\n" + failed.stdout_summary + "\nstderr:\n" +
         failed.stderr_summary;
}

VerificationOutcome verify_and_repair(const std::filesystem::path& workspace,
                                      const VerificationAttempt& attempt, const RepairTurn& repair,
                                      std::stop_token stop) {
  VerificationOutcome outcome;
  // Holds the fingerprints of all attempts so far, not just the previous one: failures A, B, A end
  // the loop at the third.
  std::set<std::string> seen;
  for (std::size_t number = 0; number < kMaxVerificationAttempts; ++number) {
    if (stop.stop_requested()) break;
    std::vector<repo_profile::VerificationRun> runs = attempt();
    std::optional<repo_profile::VerificationRun> failed;
    for (const auto& run : runs) {
      if (!run.success) {
        failed = run;
        break;
      }
    }
    // Collected before the success check, so the outcome also holds the runs of the attempt that
    // passed.
    outcome.runs.insert(outcome.runs.end(), runs.begin(), runs.end());
    // An attempt that returns no runs at all counts as not failed and ends the loop too.
    if (!failed) break;
    DebugPacket packet = debug_packet_from_verification(*failed, workspace);
    const bool repeated = !seen.insert(packet.fingerprint).second;
    const bool last = number + 1 == kMaxVerificationAttempts;
    // Must be built before the packet is moved into the outcome on the next line, because it reads
    // the packet's fingerprint.
    const std::string prompt = repair_prompt(*failed, packet);
    outcome.debug_packets.push_back(std::move(packet));
    // The packet is already stored, so the final failure has one as well. No repair follows the
    // last attempt, since nothing would verify its result.
    if (repeated || last || stop.stop_requested()) break;
    repair(prompt);
  }
  return outcome;
}

}  // namespace kelvane::agentic
