#pragma once
// The transcript of a session rebuilt from its stored events, for opening a
// saved session and for switching to another in place. Each event gives
// zero, one or two entries, in log order; tool calls use the same builders
// as a running turn, so they read alike live and after a reload.

#include <span>
#include <vector>

#include "session/record/session_event.hpp"
#include "tui/transcript/transcript_entry.hpp"

namespace kelvane::tui {

/// The entries of `events`, in their order. Nothing is merged, sorted or
/// dropped by time; timestamps are not shown. Never fails.
std::vector<TranscriptEntry> transcript_from_events(std::span<const session::SessionEvent> events);

}  // namespace kelvane::tui
