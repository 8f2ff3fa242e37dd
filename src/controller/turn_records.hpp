#pragma once
// How a turn is written down: the events a scope makes together, which go
// to the session in one append; the failure record of a scope that gives up
// with a message of its own; and the interruption record of a turn stopped
// from outside.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/assistant_draft.hpp"
#include "controller/run_context.hpp"
#include "controller/runtime_event.hpp"
#include "error/error.hpp"
#include "session/record/event_records.hpp"
#include "session/store/session_handle.hpp"

namespace kelvane::controller {

/// Appends `events`, made together by one step of a scope, to the run's
/// session in one append, after the run's held reply when there is one:
/// one lock, one write, one rewrite of "session.json" and one index
/// transaction for all of them, so they are stored together or not at all.
/// Once stored, a held reply is the scope's: `draft_slot` is emptied, the
/// reply joins `history` and `AssistantMessageSaved` is sent; the caller
/// adds `events` to `history` itself where they belong there. Throws the
/// append's error; a held reply is then dropped unstored, and the draft
/// stays in its slot for the interruption record.
///
/// `TurnAppend::InBackground` is for a step's results, which the next
/// model request follows: the append runs while that request is built and
/// sent (`SessionHandle::start_append_events_batch`), and its failure ends
/// the scope at the session's next append or when the request has been
/// answered; the held reply is then the scope's at once.
enum class TurnAppend { Now, InBackground };
void append_turn_events(AssistantDraft& draft_slot, RunContext& run,
                        std::vector<session::SessionEvent>& history,
                        std::vector<session::SessionEvent> events, TurnAppend when = TurnAppend::Now);

/// Keeps the read-only `invocations` of the held reply's first step back
/// with the reply, so that the reply, they and their results reach the
/// session in one append once the calls end (`append_turn_events`): a call
/// that changes nothing leaves nothing to recover should the process end
/// while it runs. The front end is told of the reply now, as when it is
/// stored, and the reply joins `history`; the caller adds the invocations
/// to `history` itself. False, holding nothing, when there is no held reply.
bool hold_read_only_invocations(RunContext& run, std::vector<session::SessionEvent>& history,
                                const std::vector<session::SessionEvent>& invocations);

/// The failure record of a scope that gives up with a message of its own:
/// sends `Error` with `message`, `trace` and the `causes` behind it, then
/// appends the "error" session event (a failed append is dropped), and
/// returns the error for the scope to end with: `message` over `causes`.
/// Never fails itself; a closed channel is silent.
Error record_error_and_fail(const session::SessionHandle& session, const RuntimeEventSender& events,
                            std::string_view message, const std::optional<session::ExecutionTrace>& trace,
                            std::vector<std::string> causes = {});

/// The interruption record, for a front end that stops a running turn
/// from outside. Closes what the stopped turn left open in the log: the
/// orphan repair's events for tool calls without a result (only when there
/// are some), the text of `draft_slot` as an assistant message with the finish
/// reason "interrupted" (only when it is not blank; the slot is emptied
/// either way), and always one closing "turn_interrupted" naming the
/// unanswered calls: the repair's, with the trace of the last event before
/// it, when there are some; otherwise one without trace. Sends no runtime
/// event. Throws the
/// error of the first load or append that fails; what was appended before
/// stays, and a failure before the draft is taken leaves it in its slot.
void record_shutdown_interrupt(AssistantDraft& draft_slot, const session::SessionHandle& session);

}  // namespace kelvane::controller
