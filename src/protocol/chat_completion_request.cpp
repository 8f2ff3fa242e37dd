#include "protocol/chat_completion_request.hpp"

namespace kelvane::protocol {

std::string write_chat_completion_request(const ChatCompletionRequest& request) {
  return json::write_record(request);
}

}  // namespace kelvane::protocol
