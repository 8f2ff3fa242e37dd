#pragma once
// Stand-ins of the OpenAI-compatible services and local servers people
// point the program at, each installed on a `StandIn`: the routes that
// service has, at the base URL its documentation gives, answering,
// refusing and streaming as its own code, documentation and users' reports
// show. A dialect refuses what the real server refuses (unknown fields,
// parameters a model does not take, output beyond its limit, prompts past
// its window, histories its chat template rejects), with that service's
// status and body, because a stand-in that takes what a real server
// refuses hides faults.
//
//   StandIn svc;
//   ServiceDialect mistral(svc, Service::Mistral);
//   mistral.script({call("read_file", R"({"path":"a.txt"})"), say("read it")});
//   ... run kelvane with mistral.base_url() and mistral.traits().model ...
//   EXPECT_EQ(mistral.refused_count(), 0u);
//
// The model's side is scripted as steps (an answer, tool calls, an error
// inside the stream, a stream cut short); each accepted chat request takes
// the next step and the last one repeats. The dialect writes each step in
// its service's stream format: its ids, its extra members (DeepSeek's
// `reasoning_content`, Gemini 3's thought signatures), its error shapes.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/stand_in.hpp"

namespace kelvane::testing::dialects {

enum class Service {
  OpenAi,               // gpt-4o
  OpenAiReasoning,      // o4-mini: no parallel_tool_calls, max_tokens or temperature but 1
  OpenAiSmallOutput,    // gpt-4-turbo: at most 4096 completion tokens
  Gemini,               // gemini-2.5-flash behind /v1beta/openai/
  Gemini3,              // gemini-3-pro-preview: tool calls need their thought signature back
  Mistral,              // api.mistral.ai: 422 for unknown fields, its message order, 9-character ids
  DeepSeek,             // deepseek-chat: max_tokens in [1, 8192]
  DeepSeekThinking,     // deepseek-reasoner: reasoning_content needed back within a tool turn
  Cerebras,             // 422 in a flat shape for unknown fields
  Xai,                  // grok: errors as {"code","error":"<text>"}
  GroqFree,             // the free tier's tokens-per-minute limit, as 413
  Vllm,                 // a Mistral model with a 32768 window stated as max_model_len
  VllmSmallWindow,      // an 8192 window: max_tokens 16384 refused
  LlamaCpp,             // llama-server -c 16384 with Mistral Small's template
  OpenRouter,           // context_length in its list; errors inside the stream
  Together,             // a bare-array model list with context_length
  LmStudio,             // 200 {"error"} for unknown routes
  Ollama,               // lists qwen2.5-coder:latest, takes qwen2.5-coder
  Azure,                // lists base models, serves deployment names
  AnthropicCompatible,  // its /v1/models wants an anthropic-version header
};

/// Every service above, in order.
const std::vector<Service>& all_services();

/// What a user configures for the service, and what the server is like.
struct ServiceTraits {
  /// For test names: "openai_gpt_4o".
  std::string name;
  /// The path of the documented base URL, after the host ("/v1beta/openai/").
  std::string base_path;
  /// Where the models and chat routes live ("/v1beta/openai").
  std::string api_root;
  /// Other roots that reach the same routes (llama-server and DeepSeek
  /// also answer without "/v1", and with it).
  std::vector<std::string> other_roots;
  /// The model as the user configures it.
  std::string model;
  std::string api_key;
  /// Tokens the server holds for prompt and output together.
  std::uint64_t context_window = 0;
  /// Whether its model list states that window.
  bool lists_window = false;
  /// Whether it checks the alternation, system, argument and id rules of a
  /// strict chat template (or its own message-order rules).
  bool strict_history = false;
};

const ServiceTraits& traits_of(Service service);

// --- The model's side -----------------------------------------------------------

struct ToolCall {
  std::string name;
  std::string arguments;
};

struct Step {
  enum class Kind { Answer, Calls, StreamError, CutStream };
  Kind kind = Kind::Answer;
  /// The answer, or the text streamed before an error or the cut.
  std::string text;
  std::vector<ToolCall> calls;
};

/// An answer that ends with finish reason "stop".
Step say(std::string text);
/// One tool call, finish reason "tool_calls".
Step call(std::string name, std::string arguments);
/// Several tool calls in one reply.
Step calls(std::vector<ToolCall> calls);
/// `partial` streamed, then the service's own error inside the stream
/// (OpenRouter's error chunk, llama-server's `error:` line, an OpenAI-style
/// error payload elsewhere), and the stream ends.
Step stream_error(std::string partial);
/// `partial` streamed, then the body ends properly with neither a finish
/// reason nor "[DONE]": a connection closed mid-answer.
Step cut_stream(std::string partial);

/// Which of the service's rules a chat request broke.
enum class Refused { Nothing, Key, Body, Model, Field, Parameter, History, Window };

/// One chat request the dialect judged, and its answer's status (200 when
/// it took a step).
struct ChatExchange {
  /// The body as sent, and read as JSON (null when it is not).
  std::string body;
  nlohmann::json request;
  int status = 0;
  std::string refusal;
  Refused refused = Refused::Nothing;
};

class ServiceDialect {
 public:
  ServiceDialect(StandIn& svc, Service service);

  Service service() const { return service_; }
  const ServiceTraits& traits() const { return traits_of(service_); }
  /// The base URL as the service documents it, on the stand-in.
  std::string base_url() const;
  /// The path chat requests reach at the documented root.
  std::string chat_path() const;

  /// Replaces the model's script; the last step repeats, and an empty
  /// script answers "ok".
  void script(std::vector<Step> steps);

  /// Every chat request to any of the service's roots that the dialect
  /// judged, in order (the stand-in's own tool-pairing refusals come
  /// before the dialect and are counted by `refused_count` only).
  std::vector<ChatExchange> exchanges() const;
  /// Chat requests answered with anything but a step.
  std::size_t refused_count() const;
  /// The refusals as "<status> <body>", for failure messages.
  std::vector<std::string> refusals() const;
  /// The chat requests refused for breaking `rule`.
  std::size_t refused_for(Refused rule) const;
  /// Requests to routes the service does not have ("GET /v1/kelvane/…"),
  /// other than the catalogue question ending in "/agent-capabilities".
  std::vector<std::string> unserved_requests() const;
  /// Requests whose path ends in "/agent-capabilities".
  std::size_t capability_requests() const;

  struct State;

 private:
  StandIn* svc_;
  Service service_;
  std::shared_ptr<State> state_;
};

// --- Rules shared by the dialects -----------------------------------------------

/// A request's prompt as a server's tokenizer counts it, roughly: four bytes
/// a token over the messages' texts, their calls and the tool definitions,
/// plus a few tokens of template per message.
std::uint64_t prompt_tokens(const nlohmann::json& request);

}  // namespace kelvane::testing::dialects
