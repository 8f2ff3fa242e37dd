#pragma once
// The callback through which a streamed chat completion reports its events
// (stream_events.hpp). Declared on its own so that the client's front can
// name it without the event types and the chat model they carry.

#include <functional>

namespace kelvane::client {

struct StreamChatEvent;

/// Receives the events of one chat call, on the calling thread, in order;
/// expected to return quickly.
using StreamChatCallback = std::function<void(StreamChatEvent)>;

}  // namespace kelvane::client
