#pragma once
// The content of the selection (transcript pane, Selection tab, expanded
// entry view) and of the Inspector's Status and Diff tabs, derived from the
// state on every call.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "repo_profile/profile_state.hpp"
#include "tui/state.hpp"
#include "tui/view/pane_content.hpp"

namespace kelvane::tui {

/// The entry at the selected transcript position; null when the
/// transcript is empty or the live row is selected.
const TranscriptEntry* selected_transcript(const TuiState& state);
/// What the selection shows: one entry's detail, a run of background
/// entries, or the live turn's draft. `compact` is set for the panes and
/// clear for the expanded view; countdowns are measured at `now`; a draft
/// is taken whole or by its last `draft_lines` lines (`draft_pane_content`).
PaneContent selected_entry_content_with_options(const TuiState& state, bool compact);
PaneContent selected_entry_content_with_options(const TuiState& state, bool compact,
                                                std::chrono::steady_clock::time_point now,
                                                std::size_t draft_lines = kWholeDraft);
/// The draft's parts when the selection is the running turn's draft, as
/// `selected_entry_content_with_options` would show it; else nothing.
std::optional<DraftPaneParts> selected_draft_parts(const TuiState& state,
                                                   std::chrono::steady_clock::time_point now,
                                                   std::size_t draft_lines = kWholeDraft);
/// The same for the Inspector: only while its Selection tab shows the draft.
std::optional<DraftPaneParts> inspector_draft_parts(const TuiState& state,
                                                    std::chrono::steady_clock::time_point now);
/// The content of the Inspector's current tab (Status, Selection, Diff).
PaneContent inspector_content_with_options(const TuiState& state, bool compact);
PaneContent inspector_content_with_options(const TuiState& state, bool compact,
                                           std::chrono::steady_clock::time_point now);

/// "missing", "learned" or "stale".
std::string_view profile_state_label(repo_profile::ProfileState state);

}  // namespace kelvane::tui
