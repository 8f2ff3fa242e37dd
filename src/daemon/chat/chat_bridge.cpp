#include "daemon/chat/chat_bridge.hpp"

#include <nlohmann/json.hpp>

#include "json/nlohmann_bridge.hpp"
#include "state/records.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::daemon {

namespace {

bool chat_text_is_blank(std::string_view s) { return text::trim(s).empty(); }

/// The prompt one user message offers, or nothing when it offers none.
std::optional<std::string> prompt_of_user_message(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (!first) joined += '\n';
    joined += text->get_ref<const std::string&>();
    first = false;
  }
  if (chat_text_is_blank(joined)) return std::nullopt;
  return joined;
}

/// The string member `key` of `object`, or nothing.
const std::string* chat_string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

/// Whether a stored runtime event was sent by a recursive child scope: its
/// trace names the child call, or puts it below the root. An event without
/// a trace comes from the root.
bool from_child_scope(const nlohmann::json& event) {
  auto trace = event.find("trace");
  if (trace == event.end() || !trace->is_object()) return false;
  auto call = trace->find("recursive_call_id");
  if (call != trace->end() && call->is_string()) return true;
  auto depth = trace->find("recursive_depth");
  return depth != trace->end() && depth->is_number() && *depth != 0;
}

/// The prompt of the newest user message that offers one; `Messages` holds
/// library values or data values.
template <class Messages>
std::optional<std::string> newest_user_prompt(const Messages& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const nlohmann::json& message = *it;
    const std::string* role = chat_string_member(message, "role");
    if (role == nullptr || *role != "user") continue;
    auto content = message.find("content");
    if (content == message.end()) continue;
    if (auto prompt = prompt_of_user_message(*content)) return prompt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> last_user_prompt(const std::vector<nlohmann::json>& messages) {
  return newest_user_prompt(messages);
}

std::optional<std::string> last_user_prompt(const std::vector<json::Data>& messages) {
  return newest_user_prompt(messages);
}

http_server::SseEvent chat_completion_chunk_event(std::string_view id, std::string_view model,
                                                  const nlohmann::json& delta,
                                                  std::optional<std::string_view> finish_reason) {
  nlohmann::json choice = nlohmann::json::object();
  choice["delta"] = delta;
  choice["finish_reason"] =
      finish_reason ? nlohmann::json(std::string(*finish_reason)) : nlohmann::json(nullptr);
  choice["index"] = 0;
  nlohmann::json chunk = nlohmann::json::object();
  chunk["choices"] = nlohmann::json::array({std::move(choice)});
  chunk["created"] = time::to_unix_seconds(time::now_utc());
  chunk["id"] = std::string(id);
  chunk["model"] = std::string(model);
  chunk["object"] = "chat.completion.chunk";
  // The compact writer never throws (text that is not UTF-8 is written as
  // U+FFFD), so the chunk always goes out whole.
  http_server::SseEvent event;
  event.data = json::dump_compact(chunk);
  return event;
}

http_server::SseEvent chat_completion_role_chunk(std::string_view id, std::string_view model) {
  return chat_completion_chunk_event(id, model, nlohmann::json{{"role", "assistant"}}, std::nullopt);
}

http_server::SseEvent chat_completion_content_chunk(std::string_view id, std::string_view model,
                                                    std::string text) {
  return chat_completion_chunk_event(id, model, nlohmann::json{{"content", std::move(text)}}, std::nullopt);
}

http_server::SseEvent chat_completion_stop_chunk(std::string_view id, std::string_view model) {
  return chat_completion_chunk_event(id, model, nlohmann::json::object(), "stop");
}

std::optional<std::string> chat_completion_content_for_run_event(const nlohmann::json& event,
                                                                 bool content_sent) {
  const std::string* kind = chat_string_member(event, "kind");
  if (kind == nullptr) return std::nullopt;
  const std::string* content = chat_string_member(event, "content");
  if (content == nullptr) return std::nullopt;
  // A child scope's text is its own working, not the answer to the client.
  if (from_child_scope(event)) return std::nullopt;
  if (*kind == "assistant_delta") {
    if (content->empty()) return std::nullopt;
    return *content;
  }
  if (*kind == "assistant_message_saved") {
    if (content_sent || chat_text_is_blank(*content)) return std::nullopt;
    return *content;
  }
  return std::nullopt;
}

std::optional<std::string> terminal_chat_completion_content(const state::RunRecord& run) {
  if (run.status == "failed") return "Run failed: " + run.error.value_or("unknown error");
  if (run.status == "cancelled") return std::string("Run cancelled.");
  if (run.status == "completed" && run.output && !chat_text_is_blank(*run.output)) return *run.output;
  return std::nullopt;
}

}  // namespace kelvane::daemon
