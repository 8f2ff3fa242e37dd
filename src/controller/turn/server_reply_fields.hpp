#pragma once
// What a server streams with an assistant reply for itself and wants back
// on that reply in the requests that follow: the model's reasoning
// (DeepSeek's thinking mode refuses a tool round trip without its
// `reasoning_content`) and a call's `extra_content` (Gemini's thought
// signatures). The session never records them, nothing shows or indexes
// them: they are kept in memory for one scope of a turn, and put back on
// the chat history built for each of its later requests.
//
// Only for a plain OpenAI-compatible server, and only to the base URL and
// model that sent them; the hosted service's requests stay as they are.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/streamed_assistant_response.hpp"
#include "json/data.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::controller {

class ServerReplyFields {
 public:
  /// Keeps what `reply` (a reply with tool calls, about to be recorded)
  /// carries for the server at `base_url` with `model`; nothing when it
  /// carries nothing or the server is not a plain one.
  void keep(const client::StreamedAssistantResponse& reply, std::string_view base_url,
            std::string_view model);

  /// Puts the kept fields back on the assistant messages of `messages` they
  /// came with, when the request goes to the same base URL and model. The
  /// replies kept are the latest assistant messages with calls, in order;
  /// a message is taken for a kept reply when its calls have the reply's
  /// ids, or (the history may send ids in another form) the reply's tool
  /// names in the same order.
  void attach(std::vector<vesk_core::models::ChatMessage>& messages, std::string_view base_url,
              std::string_view model) const;

  bool empty() const { return kept_.empty(); }

 private:
  struct Kept {
    std::string base_url;
    std::string model;
    std::vector<std::string> call_ids;
    std::vector<std::string> call_names;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> reasoning;
    std::vector<std::optional<json::Data>> extra_content;  // one per call
  };
  static bool came_with(const Kept& kept, const vesk_core::models::ChatMessage& message);

  std::vector<Kept> kept_;
};

}  // namespace kelvane::controller
