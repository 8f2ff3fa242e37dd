#pragma once
// The agentic module (namespace `kelvane::agentic`) fans one task out into
// isolated workspaces (git worktrees or temporary copies), lists and judges
// their changes, merges a safe one back with the data to undo it, and
// writes its results as records stored as agentic artifacts. It uses the
// controller, the tools, the state database, the session store and the base
// layer; the commands, the interface and the daemon use it.
//
// Where things are:
//   run_agentic.hpp   one run from task to report (`run_agentic`), and
//                     run_report.hpp, its result
//   workspace/        the isolated workspaces, git for them, the sweep of
//                     stored workstreams
//   worker/           one workstream's model loop and its report
//   verification/     the repository's own checks, repair turns, debug
//                     packets of failed checks
//   changes/          what a workstream changed, its diff, the risks
//   merge/            merge and undo with their records and journals
//   code_map/         the static survey of the repository
//   trust/            trust reports of runs and sessions
//   pr/               pull-request packages
//   record_value.hpp  the records as data values
//
// This header holds the small pieces all of them share: the top level of
// the git work tree around a directory, a progress event for the front end,
// the first line of a text and a byte cut that keeps UTF-8 whole. They keep
// no state; only `git_root` starts a child process (see
// agentic/workspace/git_command.hpp).
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "controller/runtime_event_fwd.hpp"
#include "session/record/event_records.hpp"

namespace kelvane::agentic {

/// The status of every progress event of an agentic run and its
/// workstreams.
inline constexpr std::string_view kProgressStatus = "agentic";

/// The top-level directory of the git work tree that holds `dir`, or none:
/// outside a repository, without a git program, or when git fails. Never
/// throws; waits for git without a time limit (the stop token ends it).
std::optional<std::filesystem::path> git_root(const std::filesystem::path& dir, std::stop_token stop = {});

/// Sends one progress event (status "agentic", the given milestone and
/// message, a copy of `trace`) on `events`. Without a sender, or when the
/// receiver is gone, nothing happens. Never waits.
void emit_progress(const std::optional<controller::RuntimeEventSender>& events,
                   const session::ExecutionTrace& trace, std::string_view milestone,
                   std::string_view message);

/// The text up to its first "\n" (without a "\r" just before it), trimmed
/// of Unicode white space.
std::string first_line(std::string_view text);

/// `text` unchanged when it has at most `max_bytes` bytes; otherwise the
/// longest prefix of at most `max_bytes` bytes that ends on a UTF-8
/// character boundary, followed by "..." (so at most `max_bytes` + 3 bytes).
std::string truncate(std::string_view text, std::uint64_t max_bytes);

}  // namespace kelvane::agentic
