#include "controller/turn_records.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>
#include <variant>

#include "log/best_effort.hpp"
#include "session/store/consistency.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::controller {

void append_turn_events(AssistantDraft& draft_slot, RunContext& run,
                        std::vector<session::SessionEvent>& history,
                        std::vector<session::SessionEvent> events, TurnAppend when) {
  std::optional<HeldReply> held = std::exchange(run.held_reply, std::nullopt);
  const bool shown = held && !held->invocations.empty();
  if (held) {
    events.insert(events.begin(), std::make_move_iterator(held->invocations.begin()),
                  std::make_move_iterator(held->invocations.end()));
    events.insert(events.begin(), held->event);
  }
  if (events.empty()) return;
  if (when == TurnAppend::InBackground) {
    run.session.start_append_events_batch(std::move(events), run.stop);
  } else {
    run.session.append_events_batch(std::move(events), run.stop);
  }
  if (!held) return;
  draft_slot.clear();
  if (shown) return;
  history.push_back(std::move(held->event));
  run.runtime_events.send(std::move(held->saved));
}

bool hold_read_only_invocations(RunContext& run, std::vector<session::SessionEvent>& history,
                                const std::vector<session::SessionEvent>& invocations) {
  if (!run.held_reply) return false;
  if (invocations.empty()) return true;
  HeldReply& held = *run.held_reply;
  if (held.invocations.empty()) {
    history.push_back(held.event);
    run.runtime_events.send(held.saved);
  }
  held.invocations.insert(held.invocations.end(), invocations.begin(), invocations.end());
  return true;
}

Error record_error_and_fail(const session::SessionHandle& session, const RuntimeEventSender& events,
                            std::string_view message, const std::optional<session::ExecutionTrace>& trace,
                            std::vector<std::string> causes) {
  // The front end hears of the failure first; it may show it before the
  // session holds it.
  events.send(RuntimeEvent::Error{std::string(message), trace, causes});
  try {
    session.append_event(session::SessionEvent::Error{time::now_utc(), std::string(message), trace});
  } catch (const std::exception&) {
    // The scope ends with its own message either way; a log that cannot
    // take the event has nothing better to say about it.
    log::best_effort_failed("kelvane::controller", "store turn error event");
  }
  // The scope ends with the failure's causes too, so that the top level
  // can say why ("POST <url>" alone does not).
  if (causes.empty()) return Error(std::string(message));
  Error error(causes.back());
  for (auto cause = causes.rbegin() + 1; cause != causes.rend(); ++cause) error.context(*cause);
  error.context(std::string(message));
  return error;
}

void record_shutdown_interrupt(AssistantDraft& draft_slot, const session::SessionHandle& session) {
  const std::vector<session::SessionEvent> events = session.load_events();
  std::vector<std::string> orphan_call_ids = session::detect_orphan_tool_invocations(events);

  // One interruption, one record: the repair's closing record (which keeps
  // the trace of the call it cut off) is held back and written last, after
  // the saved draft, instead of a second one.
  std::optional<session::SessionEvent> closing;
  if (!orphan_call_ids.empty()) {
    const std::size_t loaded = events.size();
    session::EventRepair repair = session::repair_orphan_events(events);
    std::span<session::SessionEvent> repaired(repair.events);
    repaired = repaired.subspan(std::min(loaded, repaired.size()));
    if (!repaired.empty() &&
        std::holds_alternative<session::SessionEvent::TurnInterrupted>(repaired.back().value)) {
      closing = std::move(repaired.back());
      repaired = repaired.first(repaired.size() - 1);
    }
    for (const auto& event : repaired) session.append_event(event);
  }

  // Emptied even when blank, so that a second record never saves it again.
  if (std::optional<std::string> draft = draft_slot.take(); draft && !text::trim(*draft).empty()) {
    session.append_event(session::SessionEvent::AssistantMessage{
        .at = time::now_utc(),
        .content = std::move(*draft),
        .tool_calls = {},
        .protocol_recoveries = {},
        .finish_reason = "interrupted",
        .trace = std::nullopt,
    });
  }

  if (!closing) {
    closing = session::SessionEvent::TurnInterrupted{
        .at = time::now_utc(), .interrupted_call_ids = std::move(orphan_call_ids), .trace = std::nullopt};
  }
  session.append_event(*closing);
}

}  // namespace kelvane::controller
