#pragma once
// Helpers of the application of a running turn's reports to the interface
// state: the bound on a running tool's collected output and the text of the
// "Turn summary" entry. The summary's items are listed as the one-shot run
// lists them.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/commands/turn_summary.hpp"
#include "tui/state.hpp"

namespace kelvane::tui {

using app::detail_string;
using app::format_summary_items;

/// How many bytes of a running tool's output are kept, besides the marker.
inline constexpr std::size_t kToolOutputLimit = 65536;
/// Put in front of the output once its beginning was dropped.
inline constexpr std::string_view kToolOutputTruncatedMarker = "...[earlier output truncated]\n";

/// Appends `chunk` to `output`; when the result exceeds the limit, drops its
/// beginning (never inside a character) and puts the marker in front.
void append_bounded_tool_output(std::string& output, std::string_view chunk);

/// The lines "Status: ", "Changed paths: ", "Commands: ", "Failed tools: ",
/// "Approvals: ", "Cancellation: " (only when there was one) and "Queued
/// prompts remaining: ", joined by line feeds.
std::string turn_summary_text(const TurnSummaryState& summary, std::string_view status,
                              std::size_t queued_prompts);

}  // namespace kelvane::tui
