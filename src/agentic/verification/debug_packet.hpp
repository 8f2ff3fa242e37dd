#pragma once
// Debug packets: one failed verification run condensed into what a person,
// or the model during a repair turn, needs to act on it: the command, a
// fingerprint that stays the same when the same failure comes back, the
// output summaries and the source files the output names.
//
// Packets come from a run just made (a workstream's verification, the
// `debug` command) or from the newest failed run recorded in a saved
// session; the latter and the `debug` command store the packet as a
// "debug_packet" artifact.
//
// Thread-safety: plain functions; the stored ones write through the state
// database's own connection.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agentic/worker/workstream_report.hpp"
#include "session/record/session_event.hpp"
#include "session/record/verification_run.hpp"
#include "state/local_state.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}

namespace kelvane::agentic {

/// The most suspected files a packet lists.
inline constexpr std::size_t kMaxSuspectedFiles = 20;

/// 64-bit FNV-1a of `command`, "\n", the first line of `stdout_summary`,
/// "\n" and the first line of `stderr_summary`, as 16 lower-case hex digits.
std::string debug_fingerprint(std::string_view command, std::string_view stdout_summary,
                              std::string_view stderr_summary);

/// The source file names in `text` (a run of letters, digits, "_", "-",
/// ".", "/" ending in one of the listed extensions), kept when `root`
/// joined with the name exists or the name holds a "/"; sorted byte-wise,
/// without repeats, at most `kMaxSuspectedFiles`.
std::vector<std::string> suspected_files(std::string_view text, const std::filesystem::path& root);

/// The packet of `run`, its suspected files looked up under `root`. Never
/// fails.
DebugPacket debug_packet_from_verification(const repo_profile::VerificationRun& run,
                                           const std::filesystem::path& root);

/// The packet of the newest failed verification run in `events`, built
/// against the process's directory and recorded as a "debug_packet"
/// artifact scoped to `session_id`. Throws "no failed verification run
/// found in the session" when there is none, or the store's error.
DebugPacket create_debug_packet_from_session(const state::LocalState& state, std::string_view session_id,
                                             const std::vector<session::SessionEvent>& events);

/// Runs `command` once in `cwd` as the `debug` command does (a "smoke"
/// command from "cli", approved), builds its packet whether it passed or
/// failed, and records it in the settings' state database scoped to `cwd`
/// without its leading "/". A stop of `stop` kills the command.
DebugPacket create_debug_packet_for_command(const config::RuntimeConfig& settings,
                                            const std::filesystem::path& cwd, std::string_view command,
                                            std::stop_token stop = {});

}  // namespace kelvane::agentic
