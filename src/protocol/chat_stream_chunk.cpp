#include "protocol/chat_stream_chunk.hpp"

namespace kelvane::protocol {

ChatCompletionChunk read_chat_completion_chunk(std::string_view text) {
  return json::read_record<ChatCompletionChunk>(text);
}

}  // namespace kelvane::protocol
