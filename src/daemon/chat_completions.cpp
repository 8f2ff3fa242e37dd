/*
 * Turns a chat request into a stored run and answers with that run's id. The handler checks the
 * token, picks a prompt, stores the run and then appends an event to it, in that order because the
 * event needs the run's id. The request's stream flag then decides between a fixed JSON completion
 * and an event stream that polls the run until it ends.
 */
#include "daemon/chat_completions.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "daemon/chat_bridge.hpp"
#include "daemon/chat_completion_stream.hpp"
#include "daemon/handler_frame.hpp"
#include "daemon/routes.hpp"
#include "daemon/run_queue.hpp"
#include "state/records.hpp"
#include "state/run_store.hpp"
#include "time/timestamp.hpp"

namespace kelvane::daemon {

namespace {

nlohmann::json completion_answer(const std::string& run_id) {
  nlohmann::json message = {
      {"content", "Queued run " + run_id + ". Use /api/runs/" + run_id + " or jobs tail to follow it."},
      {"role", "assistant"}};
  nlohmann::json choice = {{"finish_reason", "stop"}, {"index", 0}, {"message", std::move(message)}};
  // array() is spelled out because braces round a single value may be taken as that value itself
  // instead of a list of one.
  return {{"choices", nlohmann::json::array({std::move(choice)})},
          {"created", time::to_unix_seconds(time::now_utc())},
          {"id", run_id},
          {"model", kDaemonModelName},
          {"object", "chat.completion"}};
}

}  // namespace

Response chat_completions(const DaemonState& state, Request& request) {
  auto body = json_body<ChatCompletionsRequest>(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);

  // The fallback replaces only a missing prompt: a newest user message whose content is "" queues
  // an empty prompt, while a list with no usable user message queues "Continue.".
  const std::string prompt = last_user_prompt(body.messages).value_or("Continue.");
  state::RunRecord run;
  try {
    run = state.state.runs().create_run_with_session(
        prompt, std::filesystem::path(daemon_working_directory()), std::nullopt);
  } catch (const std::exception& e) {
    return error_response(500, e);
  }

  nlohmann::json queued = {{"kind", "queued"},
                           {"model", body.model ? nlohmann::json(*body.model) : nlohmann::json(nullptr)},
                           {"source", "chat_completions"}};
  try {
    state.state.runs().append_run_event(run.id, queued);
  } catch (const std::exception&) {
    // The run is queued all the same; its event list only lacks the marker
    // of where it came from.
  }

  // A requested model "x" is named in the chunks, but the plain answer below carries
  // kDaemonModelName whatever was asked.
  if (body.stream.value_or(false)) {
    return chat_completions_sse(state, run.id, body.model ? *body.model : std::string(kDaemonModelName));
  }
  return json_answer(completion_answer(run.id));
}

Response chat_completions_sse(const DaemonState& state, std::string run_id, std::string model) {
  // The feed keeps its own copy of the state handle, and the stream is shared with its timers, so
  // both outlive this call.
  auto stream = std::make_shared<ChatCompletionStream>(state_run_feed(state.state), std::move(run_id),
                                                       std::move(model));
  return chat_completion_stream_response(std::move(stream));
}

void register_chat_routes(http_server::Router& router, const DaemonState& state) {
  add_route(router, state, "POST", "/v1/chat/completions", chat_completions);
}

}  // namespace kelvane::daemon
