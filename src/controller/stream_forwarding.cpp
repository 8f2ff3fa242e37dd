/*
 * Turns a reply stream's reports into runtime events while keeping the draft in step with the
 * text. Tool-call names take a slower path: `forward_stream_delta` parks them in `pending_names_`,
 * and `flush` sends them once another kind of report arrives or the turn loop calls it.
 * `announced_names_` remembers the last list sent, so an unchanged list is not sent twice.
 */
#include "controller/stream_forwarding.hpp"

#include <utility>

#include "protocol/tool_table.hpp"
#include "task/blocking_pool.hpp"

namespace kelvane::controller {
namespace {

bool names_a_pool_tool(const client::ToolCallNames& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const protocol::ToolSpec* tool = protocol::find_tool(names[i]);
    if (tool != nullptr && tool->runs == protocol::ToolRuns::BlockingPool) return true;
  }
  return false;
}

}  // namespace

StreamDeltaForwarder::StreamDeltaForwarder(std::shared_ptr<AssistantDraft> draft,
                                           const RuntimeEventSender& events,
                                           const session::ExecutionTrace& trace)
    : draft_(std::move(draft)), events_(events), trace_(trace) {}

void StreamDeltaForwarder::forward_stream_delta(client::StreamChatEvent update) {
  using Event = client::StreamChatEvent;
  if (auto* calls = std::get_if<Event::ToolCalls>(&update.value)) {
    // Testing the flag first spares the table lookups once a pool tool has been seen.
    if (!pool_readied_ && names_a_pool_tool(calls->names)) {
      task::BlockingPool::global().expect_work();
      pool_readied_ = true;
    }
    // Calls stream in one after another: the list is announced once it
    // stops growing, so that a reply's calls are named together.
    if (calls->names == announced_names_) {
      pending_names_.reset();
    } else {
      pending_names_ = std::move(calls->names);
    }
    // Returning before `flush` is what lets the list grow: [a] then [a, b] is announced once, as
    // [a, b].
    return;
  }
  // Names held back go out first, so the front end gets events in stream order.
  flush();
  if (auto* delta = std::get_if<Event::Delta>(&update.value)) {
    // The draft must take the text before the next line moves it away.
    draft_->append(delta->text);
    events_.send(RuntimeEvent::AssistantDelta{std::move(delta->text), trace_});
  } else if (auto* sync = std::get_if<Event::DraftSync>(&update.value)) {
    draft_->replace(sync->text);
    events_.send(RuntimeEvent::AssistantDraftSync{std::move(sync->text), trace_});
  } else if (auto* progress = std::get_if<Event::Progress>(&update.value)) {
    auto& p = progress->progress;
    events_.send(RuntimeEvent::Progress{
        .request_id = std::move(p.request_id),
        .status = std::move(p.status),
        .queue_summary = std::move(p.queue_summary),
        .retry_count = p.retry_count,
        .attempt = p.attempt,
        .max_retries = p.max_retries,
        .next_delay_ms = p.next_delay_ms,
        .milestone = std::move(p.milestone),
        .message = std::move(p.message),
        .trace = trace_,
    });
  }
}

void StreamDeltaForwarder::flush() {
  if (!pending_names_) return;
  announced_names_ = pending_names_->to_vector();
  pending_names_.reset();
  // The list is passed without a move, as later reports are compared with it.
  events_.send(RuntimeEvent::AssistantToolCalls{announced_names_, trace_});
}

client::StreamChatCallback StreamDeltaForwarder::callback() {
  // The lambda holds a bare `this`: the forwarder must stay alive and in place while the callback
  // is in use.
  return [this](client::StreamChatEvent update) { forward_stream_delta(std::move(update)); };
}

}  // namespace kelvane::controller
