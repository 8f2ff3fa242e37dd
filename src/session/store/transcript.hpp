#pragma once
// A session as a readable Markdown transcript, the text the transcript
// command writes to a file. One block per event, in log order: user and
// assistant messages under headings, tool calls and their arguments in JSON
// code fences, tool results, errors, interruptions and the session's close.
// Texts are inserted exactly as recorded (no escaping, no cutting), even
// where they hold code fences themselves.

#include <string>
#include <vector>

#include "session/record/session_event.hpp"

namespace kelvane::session {

/// The Markdown of `events`: the blocks of the events and nothing else, so
/// an empty list gives an empty text. Kinds without a block (queued prompts,
/// mode changes, verification runs ...) add nothing.
std::string render_events_markdown(const std::vector<SessionEvent>& events);

}  // namespace kelvane::session
