#pragma once
// The OpenAI-style chat-completions endpoint, POST "/v1/chat/completions".
// It answers from no model: it queues the text of the last user message as a
// daemon run without a session, then answers at once with a completion that
// names the run, or, when the request asks for a stream, follows the run and
// relays its answer as "chat.completion.chunk" events. The requested model
// is recorded on the run's queued event and named in the chunks; it never
// chooses the model the run uses. Closing the answer never cancels the run.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/daemon_state.hpp"
#include "daemon/server/handler_frame.hpp"
#include "http_server/request.hpp"
#include "http_server/response.hpp"
#include "json/record.hpp"

namespace kelvane::daemon {

/// The request body. Keys it does not declare are ignored; a null
/// "messages" is refused while a missing one is an empty list.
struct ChatCompletionsRequest {
  std::optional<std::string> model;
  std::vector<nlohmann::json> messages;
  std::optional<bool> stream;

  static constexpr std::string_view json_name = "ChatCompletionsRequest";
  static constexpr auto json_fields() {
    using R = ChatCompletionsRequest;
    return std::make_tuple(json::field("model", &R::model), json::field("messages", &R::messages).defaulted(),
                           json::field("stream", &R::stream));
  }
};

/// POST "/v1/chat/completions".
http_server::Response chat_completions(const DaemonState& state,
                                       const JsonBody<ChatCompletionsRequest>& body);

/// The event-stream answer that follows the run `run_id` and names `model`
/// in every chunk; it reads the state database only once the head is out.
http_server::Response chat_completions_sse(const DaemonState& state, std::string run_id, std::string model);

}  // namespace kelvane::daemon
