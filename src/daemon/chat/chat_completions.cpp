// The OpenAI-style chat-completions endpoint, POST "/v1/chat/completions".
// It answers from no model: it queues the text of the last user message as a
// daemon run without a session, then answers at once with a completion that
// names the run, or, when the request asks for a stream, follows the run and
// relays its answer as "chat.completion.chunk" events. The requested model
// is recorded on the run's queued event and named in the chunks; it never
// chooses the model the run uses. Closing the answer never cancels the run.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/chat/chat_bridge.hpp"
#include "daemon/chat/chat_completion_stream.hpp"
#include "daemon/runs/run_queue.hpp"
#include "daemon/server/handler_frame.hpp"
#include "daemon/server/routes.hpp"
#include "json/data.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/value.hpp"
#include "log/best_effort.hpp"
#include "state/records.hpp"
#include "state/run_store.hpp"
#include "time/timestamp.hpp"

namespace kelvane::daemon {

namespace {

/// The request body. Keys it does not declare are ignored; a null
/// "messages" is refused while a missing one is an empty list.
struct ChatCompletionsRequest {
  std::optional<std::string> model;
  std::vector<kelvane::json::Data> messages;
  std::optional<bool> stream;

  static constexpr std::string_view json_name = "ChatCompletionsRequest";
  static constexpr auto json_fields() {
    using R = ChatCompletionsRequest;
    return json::field_list(json::field("model", &R::model),
                            json::field("messages", &R::messages).defaulted(),
                            json::field("stream", &R::stream));
  }
};

json::Value completion_answer(const std::string& run_id) {
  json::Object message{
      {"content", "Queued run " + run_id + ". Use /api/runs/" + run_id + " or jobs tail to follow it."},
      {"role", std::string("assistant")}};
  json::Object choice{{"finish_reason", std::string("stop")}, {"index", 0}, {"message", std::move(message)}};
  return json::Object{{"choices", json::Array{std::move(choice)}},
                      {"created", time::to_unix_seconds(time::now_utc())},
                      {"id", run_id},
                      {"model", std::string(kDaemonModelName)},
                      {"object", std::string("chat.completion")}};
}

/// The run event that records where a queued run came from.
json::Data queued_event(const std::optional<std::string>& model) {
  return json::to_data(json::Object{{"kind", std::string("queued")},
                                    {"model", model ? json::Value(*model) : json::Value(nullptr)},
                                    {"source", std::string("chat_completions")}});
}

/// The event-stream answer that follows the run `run_id` and names `model`
/// in every chunk; it reads the state database only once the head is out.
Response chat_completions_sse(const DaemonState& state, std::string run_id, std::string model) {
  auto stream = std::make_shared<ChatCompletionStream>(state_run_feed(state.state), std::move(run_id),
                                                       std::move(model));
  return chat_completion_stream_response(std::move(stream));
}

/// POST "/v1/chat/completions".
Response chat_completions(const DaemonState& state, const JsonBody<ChatCompletionsRequest>& body) {
  const std::string prompt = last_user_prompt(body.messages).value_or("Continue.");
  const state::RunRecord run = state.state.runs().create_run_with_session(
      prompt, std::filesystem::path(daemon_working_directory()), std::nullopt);

  try {
    state.state.runs().append_run_event(run.id, queued_event(body.model));
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::daemon", "record where a queued run came from");
    // The run is queued all the same; its event list only lacks the marker
    // of where it came from.
  }

  if (body.stream.value_or(false)) {
    return chat_completions_sse(state, run.id, body.model ? *body.model : std::string(kDaemonModelName));
  }
  return value_answer(completion_answer(run.id));
}

}  // namespace

void register_chat_routes(RouteTable& routes) {
  routes.add(Access::Token, "POST", "/v1/chat/completions", chat_completions);
}

}  // namespace kelvane::daemon
