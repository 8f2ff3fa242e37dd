#pragma once
// The decoding of one event-stream payload of a streamed chat completion
// (`parse_stream_chat_chunk`) into a chunk, a progress frame or an error
// frame of the service. Only the stream's reader needs it; the callers that
// take the stream's events include `stream_events.hpp` alone.

#include <string>
#include <string_view>
#include <variant>

#include "client/stream_events.hpp"
#include "protocol/chat_stream_chunk.hpp"

namespace kelvane::client {

/// One decoded payload.
struct StreamChunkOutcome {
  struct Chunk {
    protocol::ChatCompletionChunk chunk;
  };
  struct Progress {
    StreamProgress progress;
  };
  /// The service says the request is still queued.
  struct QueuedError {
    std::string message;
  };
  /// Any other error message of the service.
  struct StreamError {
    std::string message;
  };

  std::variant<Chunk, Progress, QueuedError, StreamError> value;
};

/// Decodes one payload: an error frame first, any payload with a non-null
/// top-level "error" member (also one with "choices"), whose message is the
/// error's "message", the error itself when it is a text, or else its JSON;
/// else a chat-completion chunk; else a progress frame (under
/// "kelvane_progress", "progress" or at the top level) that yields a
/// message; else, for a chunk without "choices" (one that carries "usage"
/// or names itself "chat.completion..." in "object"), a chunk of no
/// choices. Throws `Error` "parse SSE chat chunk: {payload}" otherwise (with
/// the JSON error as its cause when the payload is no JSON at all).
StreamChunkOutcome parse_stream_chat_chunk(std::string_view payload);

/// The failure an event-stream error event (an "error:" line) reports: the
/// message of its JSON value as for an error member, or its text.
StreamChunkOutcome::StreamError parse_stream_error_event(std::string_view value);

}  // namespace kelvane::client
