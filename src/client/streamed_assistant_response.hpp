#pragma once
// The finished assistant reply of one streamed chat completion, as the agent
// controller acts on it. Not serialised. It lives beside the client code that
// fills it; the controller only reads it.

#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol_recovery.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client {

struct StreamedAssistantResponse {
  /// The assistant text after sanitising; empty when tool calls were taken
  /// out of the text.
  std::string content;
  /// The calls to execute, in order.
  std::vector<vesk_core::models::ChatToolCall> tool_calls;
  /// The repairs applied, in the order applied.
  std::vector<protocol::ProtocolRecoveryEvent> protocol_recoveries;
  /// As the stream reported it; "tool_calls" when calls came from the text.
  std::optional<std::string> finish_reason;
  /// The reasoning the server streamed, by the name it came under, to be
  /// sent back with this reply to the same server (never shown or stored).
  std::optional<std::string> reasoning_content{};
  std::optional<std::string> reasoning{};

  bool operator==(const StreamedAssistantResponse&) const = default;
};

}  // namespace kelvane::client
