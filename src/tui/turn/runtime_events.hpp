#pragma once
// Helpers of the application of a running turn's reports to the interface
// state (`TuiState::apply_runtime_event`, defined here): the bound on a
// running tool's collected output, the draft worth showing, the rewrite of
// a stage entry and the text of the "Turn summary" entry. The summary's items are listed as the one-shot run
// lists them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/state.hpp"

namespace kelvane::tui {

/// How many bytes of a running tool's output are kept, besides the marker.
inline constexpr std::size_t kToolOutputLimit = 65536;
/// Put in front of the output once its beginning was dropped.
inline constexpr std::string_view kToolOutputTruncatedMarker = "...[earlier output truncated]\n";

/// Appends `chunk` to `output`; when the result exceeds the limit, drops its
/// beginning (never inside a character) and puts the marker in front.
void append_bounded_tool_output(std::string& output, std::string_view chunk);

/// Whether a draft is worth showing as text: not blank, and not opening
/// like a bracketed or tagged tool call or a raw JSON envelope.
bool has_visible_draft_text(std::string_view text);

/// Rewrites the entry at `index` whole (no handles, no diff); false, and
/// nothing changed, when `index` is past the end.
bool update_stage_entry(std::vector<TranscriptEntry>& entries, std::size_t index, std::string_view title,
                        std::string body, std::optional<session::ExecutionTrace> trace);

/// The lines "Status: ", "Changed paths: ", "Commands: ", "Failed tools: ",
/// "Approvals: ", "Cancellation: " (only when there was one) and "Queued
/// prompts remaining: ", joined by line feeds.
std::string turn_summary_text(const TurnSummaryState& summary, std::string_view status,
                              std::size_t queued_prompts);

}  // namespace kelvane::tui
