#pragma once
// Forwards what the client reports while a reply streams: each report
// becomes a runtime event for the front end, and the assistant draft slot
// follows the reply text so that an interrupted turn can still record what
// the model had said. One forwarder serves one model request; a reissued
// request gets a new one, so its tool calls are announced again.
//
// The client calls it on the turn's thread in the middle of reading the
// stream; it never waits beyond the draft slot's short lock, and the event
// is sent after that lock is released.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/stream_events.hpp"
#include "controller/assistant_draft.hpp"
#include "controller/runtime_event.hpp"

namespace kelvane::controller {

class StreamDeltaForwarder {
 public:
  /// Keeps references to `events` and `trace`, which must outlive it.
  StreamDeltaForwarder(std::shared_ptr<AssistantDraft> draft, const RuntimeEventSender& events,
                       const session::ExecutionTrace& trace);

  /// A delta is appended to the draft and sent; a draft sync replaces the
  /// draft and is sent; a tool-call report's names (all the calls) are
  /// announced when they differ from the last announced, before the next
  /// other report or at `flush`, so that calls arriving one after another
  /// are named together; progress is sent as it came;
  /// the end marker is ignored. The first call named whose tool runs on
  /// the blocking pool has a pool thread made ready for it
  /// (`task::BlockingPool::expect_work`) while its arguments still stream.
  void forward_stream_delta(client::StreamChatEvent update);

  /// Announces tool-call names still held back; the turn loop calls it
  /// when the reply has streamed.
  void flush();

  /// The callback to hand the client; it refers to this forwarder.
  client::StreamChatCallback callback();

 private:
  std::shared_ptr<AssistantDraft> draft_;
  const RuntimeEventSender& events_;
  const session::ExecutionTrace& trace_;
  std::vector<std::string> announced_names_;
  std::optional<client::ToolCallNames> pending_names_;
  bool pool_readied_ = false;
};

}  // namespace kelvane::controller
