#pragma once
// Short descriptions of the turn in progress and of background entries,
// shared by the draft pane, the Events list and the Inspector.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/records.hpp"
#include "tui/transcript_entry.hpp"

namespace kelvane::tui {

/// False for a blank draft and for one that opens like a tool call
/// ("[tool", "<tool") or a raw JSON envelope of content or tool calls, which
/// the views replace by a place-holder.
bool has_visible_draft_text(std::string_view text);

/// True while the request waits for service capacity: status "queued" (any
/// ASCII case), the waiting-for-node milestone, or a non-blank queue
/// summary.
bool is_waiting_for_capacity(const LiveProgressState& progress);

/// The time left until the announced retry as "{}ms" under a second, else
/// seconds with one decimal ("2.5s"); nothing without a delay or once it has
/// passed at `now`.
std::optional<std::string> retry_time_left(const LiveProgressState& progress,
                                           std::chrono::steady_clock::time_point now);

/// The progress report in sentences joined by blanks: headline, queue,
/// request id, attempt or retry count, time to the next retry.
std::string live_progress_summary(const LiveProgressState& progress,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace kelvane::tui
