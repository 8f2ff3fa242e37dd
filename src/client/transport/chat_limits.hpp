#pragma once
// The output and context limits a service states when it refuses a chat
// request: "This model supports at most 4096 completion tokens", "the
// valid range of max_tokens is [1, 8192]", "maximum context length is 32768
// tokens", llama.cpp's "n_ctx", Groq's "Limit 8000, Requested 18545" and
// the like. What a refusal states is learned for the base URL and model
// for the rest of the process: the reply's "max_tokens" is lowered to fit
// it, and the history budget of every later request (`chat_limits`)
// shrinks to the window, so the refused request can be sent again once
// and the session goes on. Such a refusal is never answered by renaming
// "max_tokens".

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vesk_core::models {
struct ChatMessage;
struct ChatToolDefinition;
}  // namespace vesk_core::models

namespace kelvane::client {

/// What one refusal says about the service's limits, in tokens.
struct StatedChatLimits {
  /// The most a reply may ask for.
  std::optional<std::uint64_t> output_tokens{};
  /// The window: the prompt and the reply together.
  std::optional<std::uint64_t> context_tokens{};
  /// The refused request's prompt, when the refusal counts it.
  std::optional<std::uint64_t> prompt_tokens{};
  /// The refusal says the window was exceeded, without giving its size.
  bool window_exceeded = false;

  bool operator==(const StatedChatLimits&) const = default;
};

/// The limits a non-success answer (400, 413 or 422) states; nothing when
/// it states none. `sent_max_tokens` is the refused request's "max_tokens"
/// (a total that counts it, as Groq's "Requested", gives the prompt).
std::optional<StatedChatLimits> stated_chat_limits(int status, std::string_view body,
                                                   std::uint32_t sent_max_tokens);

/// The limits a request to a service is made to fit, in tokens.
struct ChatLimits {
  /// Sent as "max_tokens".
  std::uint32_t max_tokens = 0;
  /// The history budget is this less `max_tokens`, at four bytes a token.
  std::uint32_t context_tokens = 0;

  bool operator==(const ChatLimits&) const = default;
};

/// `configured` lowered by what this process learned for `base_url` and
/// `model`.
ChatLimits chat_limits(std::string_view base_url, std::string_view model, ChatLimits configured);

/// Bytes a request carries that a window counts beside its messages'
/// texts, at the history budget's four bytes a token: a few tokens of
/// template around each message, its calls' names and arguments and its
/// reasoning, and the tool definitions (about 1 700 tokens of them). A
/// budget that leaves these out fills a stated window past its size.
std::uint64_t request_overhead_bytes(const std::vector<vesk_core::models::ChatMessage>& messages,
                                     const std::vector<vesk_core::models::ChatToolDefinition>& tools);

/// What the refused request was.
struct RefusedRequestSize {
  /// Its limits (`chat_limits` when it was sent).
  ChatLimits limits;
  /// Bytes the budget counted of it: its messages' content and their
  /// `request_overhead_bytes`.
  std::uint64_t content_bytes = 0;
};

/// Learns `stated` for `base_url` and `model`: true when the limits a
/// request gets are now lower than `refused.limits`, so that sending it
/// again may succeed. The first change is logged.
///
/// The window counts what the history budget does not (the tool
/// definitions, the message framing, text that takes more tokens than four
/// bytes): where the refusal counts the prompt, the window kept is the
/// stated one less the prompt's tokens beyond its content at four bytes a
/// token; otherwise less an eighth. The reply gets at most a quarter of
/// what remains, so that the history keeps most of the window.
bool learn_chat_limits(std::string_view base_url, std::string_view model, const StatedChatLimits& stated,
                       const RefusedRequestSize& refused);

/// Carried by the error of a chat request refused with stated limits.
struct ChatLimitRefusal : ErrorMarker {
  explicit ChatLimitRefusal(StatedChatLimits s) : stated(s) {}
  StatedChatLimits stated;
};

/// Carried by the error of a chat request refused for its size after the
/// limits it stated were learned: the same request, built again within
/// `chat_limits`, may be sent once more.
struct ChatLimitsLowered : ErrorMarker {};

/// Forgets every learned limit (tests that reuse an address).
void forget_chat_limits();

}  // namespace kelvane::client
