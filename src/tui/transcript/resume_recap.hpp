#pragma once
// Short texts that condense a session or a run of transcript entries: the
// recap shown when a session is resumed, the text of the /audit command,
// and the one-line summaries of background entries and of the groups the
// Events list folds them into. All are pure functions.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tui/transcript/transcript_entry.hpp"

namespace kelvane::session {
struct SessionEvent;
}

namespace kelvane::tui {

/// `text` with every run of white space turned into one blank and the ends
/// trimmed; from 181 characters on, its first 177 characters and "...".
std::string truncate_summary_line(std::string_view text);

/// Root exchanges, tool calls, the last verification, how the session or
/// its last turn ended, unresolved errors and the last eight root messages;
/// nothing for no events.
std::optional<std::string> resume_recap_from_events(std::span<const session::SessionEvent> events);

/// Prompts, approvals, cancellations, verifications and errors, each list
/// cut to its oldest items, and the latest turn summary when there is one.
std::string audit_text_from_events(std::span<const session::SessionEvent> events);

/// The one-line text of a background entry in a folded group.
std::string background_entry_summary(const TranscriptEntry& entry);

/// The text of a folded run of background entries at `indices`; positions
/// outside `transcript` and entries with an empty summary are passed over.
std::string background_group_summary(const std::vector<TranscriptEntry>& transcript,
                                     const std::vector<std::size_t>& indices);

}  // namespace kelvane::tui
