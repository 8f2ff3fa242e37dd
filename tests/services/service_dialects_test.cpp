// The stand-in's dialects themselves: each takes a plain request, answers
// and refuses with its service's own status and body, and states its
// limits where that service states them. A dialect that took what its
// service refuses would hide faults in every end-to-end test built on it.

#include "support/service_dialects.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/stand_in.hpp"

namespace kelvane::testing::dialects {
namespace {

using nlohmann::json;

// Status 0 with an empty body stands for a request that got no HTTP response, which no expected
// status in these tests matches.
struct Answer {
  int status = 0;
  std::string body;
};

Answer send(const ServiceDialect& dialect, const StandIn& svc, const std::string& method,
            const std::string& path, const std::optional<json>& body = std::nullopt,
            const httplib::Headers& extra = {}) {
  httplib::Client client("127.0.0.1", svc.port());
  httplib::Headers headers = extra;
  headers.emplace("Authorization", "Bearer " + dialect.traits().api_key);
  httplib::Result result = method == "GET"
                               ? client.Get(path, headers)
                               : client.Post(path, headers, body ? body->dump() : "", "application/json");
  if (!result) return {};
  return {result->status, result->body};
}

json user(std::string text) { return {{"role", "user"}, {"content", std::move(text)}}; }
// `arguments` is JSON text inside a string, as the chat completions format has it, so a test can
// pass text that does not hold an object. `extra` is merged into the call itself, beside its id,
// not into the message around it.
json assistant_call(std::string id, std::string arguments = R"({"path":"a"})", json extra = json::object()) {
  json call = {{"id", std::move(id)},
               {"type", "function"},
               {"function", {{"name", "read_file"}, {"arguments", std::move(arguments)}}}};
  for (auto& [key, value] : extra.items()) call[key] = value;
  return {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({call})}};
}
// The id has to repeat the one given to assistant_call, since that is what ties a result to its
// call.
json tool(std::string id, std::string text = "a's text") {
  return {{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(text)}};
}

// A plain streaming request for the dialect's own model. Members of `extra` are written last and
// replace those already there: {"max_tokens", 16384} takes the place of the 1000, and a "messages"
// member drops the messages passed in.
json chat(const ServiceDialect& dialect, json messages, json extra = json::object()) {
  json body = {{"model", dialect.traits().model},
               {"messages", std::move(messages)},
               {"stream", true},
               {"max_tokens", 1000}};
  for (auto& [key, value] : extra.items()) body[key] = value;
  return body;
}

TEST(ServiceDialects, EachTakesAPlainRequestAndAnswersTheCatalogueQuestionAsItsServiceDoes) {
  for (const Service service : all_services()) {
    SCOPED_TRACE(traits_of(service).name);
    StandIn svc;
    ServiceDialect dialect(svc, service);
    dialect.script({say("hi")});
    json body = chat(dialect, json::array({user("hello")}));
    // This service refuses max_tokens, as the refusal cases below show, so the same limit goes
    // under the name it accepts.
    if (service == Service::OpenAiReasoning) {
      body.erase("max_tokens");
      body["max_completion_tokens"] = 1000;
    }
    const Answer answer = send(dialect, svc, "POST", dialect.chat_path(), body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Looks for just the first letter of "hi", so the check holds however the dialect splits the
    // text into chunks.
    EXPECT_NE(answer.body.find("\"content\":\"h"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("data: [DONE]"), std::string::npos) << answer.body;
    EXPECT_EQ(dialect.refused_count(), 0u);

    const std::string capabilities = dialect.traits().api_root + "/agent-capabilities";
    const Answer unknown = send(dialect, svc, "GET", capabilities);
    // This service answers an unknown route with status 200 and an error in the body, so a client
    // that goes by the status alone would take it for a catalogue.
    if (service == Service::LmStudio) {
      EXPECT_EQ(unknown.status, 200);
      EXPECT_EQ(unknown.body, R"j({"error":"Unexpected endpoint or method. (GET /v1/agent-capabilities)"})j");
    } else {
      EXPECT_EQ(unknown.status, 404) << unknown.body;
    }
    EXPECT_EQ(dialect.capability_requests(), 1u);
    // The answer does not matter here; the request is sent to be recorded. The comparison below is
    // with the full list, so it also shows that neither the chat nor the catalogue request counts
    // as unserved.
    send(dialect, svc, "POST", dialect.traits().api_root + "/kelvane/sessions", json::object());
    EXPECT_EQ(dialect.unserved_requests(),
              std::vector<std::string>{"POST " + dialect.traits().api_root + "/kelvane/sessions"});
  }
}

TEST(ServiceDialects, EachRefusesWhatItsServiceRefusesInItsOwnShape) {
  // Counted as 50004 tokens in the expected messages, about four bytes a token, which is past both
  // the 32768-token and the 16384-token windows used below.
  const std::string big(200000, 'w');
  struct Case {
    const char* name;
    Service service;
    // A function and not a finished body, because the model name comes from the dialect, which is
    // not built until the loop reaches the case.
    std::function<json(const ServiceDialect&)> body;
    int status;
    std::string answer;  // the whole body, or a part of it when `whole` is false
    // Whole bodies are compared byte for byte, so the expected texts keep their members in
    // alphabetical order, the order in which nlohmann::json writes an object.
    bool whole = true;
  };
  // The returned lambda holds its own copy of `extra`: it is stored in the table and called long
  // after this parameter is gone. The same goes for `history`.
  const auto plain = [](json extra) {
    return [extra](const ServiceDialect& d) { return chat(d, json::array({user("hi")}), extra); };
  };
  const auto history = [](json messages) {
    return [messages](const ServiceDialect& d) { return chat(d, messages); };
  };
  // Each request should break one rule. "call_1" has six characters and an underscore, while
  // "abcDEF123" is a valid id of nine. The o4-mini max_tokens case adds nothing, since the 1000
  // that chat() sets is already the fault. In the llama-server case the arguments text is "", a
  // JSON string where the template wants an object. Groq's 16389 is the 16384 output tokens plus 5
  // for the prompt, against a limit of 8000. DeepSeek's index 1 is the assistant message, after
  // the user's at 0.
  const std::vector<Case> cases = {
      {"Gemini refuses metadata as an array", Service::Gemini, plain({{"metadata", {{"a", "b"}}}}), 400,
       R"([{"error":{"code":400,"message":"Invalid JSON payload received. Unknown name \"metadata\": Cannot find field.","status":"INVALID_ARGUMENT"}}])"},
      {"Cerebras refuses metadata flat", Service::Cerebras, plain({{"metadata", {{"a", "b"}}}}), 422,
       R"({"code":"wrong_api_format","message":"metadata: property 'metadata' is unsupported","param":"validation_error","type":"invalid_request_error"})"},
      {"Mistral refuses metadata as extra_forbidden", Service::Mistral, plain({{"metadata", {{"a", "b"}}}}),
       422,
       R"({"code":null,"message":{"detail":[{"input":{"a":"b"},"loc":["body","metadata"],"msg":"Extra inputs are not permitted","type":"extra_forbidden"}]},"object":"error","param":null,"type":"invalid_request_error"})"},
      {"Mistral refuses a user message after a tool message", Service::Mistral,
       history({user("q"), assistant_call("abcDEF123"), tool("abcDEF123"), user("next")}), 400,
       R"({"code":"3230","message":"Unexpected role 'user' after role 'tool'","object":"error","param":null,"type":"invalid_request_message_order"})"},
      {"Mistral refuses an id that is not 9 letters and digits", Service::Mistral,
       history({user("q"), assistant_call("call_1"), tool("call_1")}), 400,
       R"({"code":"3280","message":"Tool call id was call_1 but must be a-z, A-Z, 0-9, with a length of 9.","object":"error","param":null,"type":"invalid_function_call"})"},
      {"OpenAI refuses metadata without store", Service::OpenAi, plain({{"metadata", {{"a", "b"}}}}), 400,
       R"({"error":{"code":null,"message":"The 'metadata' parameter is only allowed when 'store' is enabled.","param":"metadata","type":"invalid_request_error"}})"},
      {"OpenAI refuses a metadata value that is not a string", Service::OpenAi,
       plain({{"store", true}, {"metadata", {{"prefer_local", true}}}}), 400,
       R"({"error":{"code":"invalid_type","message":"Invalid type for 'metadata.prefer_local': expected a string, but got a boolean instead.","param":"metadata.prefer_local","type":"invalid_request_error"}})"},
      {"o4-mini refuses parallel_tool_calls, also false", Service::OpenAiReasoning,
       plain({{"parallel_tool_calls", false}}), 400,
       R"({"error":{"code":"unsupported_parameter","message":"Unsupported parameter: 'parallel_tool_calls' is not supported with this model.","param":"parallel_tool_calls","type":"invalid_request_error"}})"},
      {"o4-mini refuses max_tokens", Service::OpenAiReasoning, plain(json::object()), 400,
       "\"param\":\"max_tokens\"", false},
      {"o4-mini refuses a temperature but 1", Service::OpenAiReasoning,
       [](const ServiceDialect& d) {
         json body = chat(d, json::array({user("hi")}), {{"temperature", 0.2}});
         // max_tokens is refused by this model too; left in, it would give the request two faults,
         // and the answer might name the wrong one.
         body.erase("max_tokens");
         return body;
       },
       400, "\"param\":\"temperature\"", false},
      {"gpt-4-turbo refuses more than 4096 completion tokens", Service::OpenAiSmallOutput,
       plain({{"max_tokens", 16384}}), 400,
       R"({"error":{"code":"invalid_value","message":"max_tokens is too large: 16384. This model supports at most 4096 completion tokens, whereas you provided 16384.","param":"max_tokens","type":"invalid_request_error"}})"},
      {"DeepSeek refuses max_tokens past 8192", Service::DeepSeek, plain({{"max_tokens", 16384}}), 400,
       "Invalid max_tokens value, the valid range of max_tokens is [1, 8192]", false},
      {"DeepSeek's thinking mode wants reasoning_content back within the turn", Service::DeepSeekThinking,
       history({user("q"), assistant_call("call_00_x"), tool("call_00_x")}), 400,
       "Missing `reasoning_content` field in the assistant message at message index 1", false},
      {"Gemini 3 wants the thought signature back", Service::Gemini3,
       history({user("q"), assistant_call("function-call-1"), tool("function-call-1")}), 400,
       "Function call is missing a thought_signature in functionCall parts", false},
      {"vLLM refuses max_tokens past its window", Service::VllmSmallWindow, plain({{"max_tokens", 16384}}),
       400, "max_tokens=16384 cannot be greater than max_model_len=8192", false},
      {"vLLM refuses a prompt past its window", Service::Vllm,
       plain({{"max_tokens", 16384}, {"messages", json::array({user(big)})}}), 400,
       "This model's maximum context length is 32768 tokens. However, you requested 16384 output tokens and "
       "your "
       "prompt contains at least 50004 input tokens",
       false},
      {"vLLM's Mistral template refuses roles that do not alternate", Service::Vllm,
       history({user("a"), user("b")}), 400,
       "After the optional system message, conversation roles must alternate "
       "user/assistant/user/assistant/...",
       false},
      {"llama-server refuses a prompt past its context", Service::LlamaCpp,
       plain({{"messages", json::array({user(big)})}}), 400,
       R"({"error":{"code":400,"message":"request (50004 tokens) exceeds the available context size (16384 tokens), try increasing it","n_ctx":16384,"n_prompt_tokens":50004,"type":"exceed_context_size_error"}})"},
      {"llama-server's template answers 500 to string arguments", Service::LlamaCpp,
       history({user("q"), assistant_call("abcDEF123", R"("")"), tool("abcDEF123")}), 500,
       "Unknown (built-in) filter 'items' for type String", false},
      {"Groq's free tier refuses a request past its tokens per minute", Service::GroqFree,
       plain({{"max_tokens", 16384}}), 413, "on tokens per minute (TPM): Limit 8000, Requested 16389", false},
      {"OpenRouter refuses a prompt past the endpoint's window", Service::OpenRouter,
       plain({{"max_tokens", 16384}, {"messages", json::array({user(big)})}}), 400,
       "This endpoint's maximum context length is 32768 tokens.", false},
      {"Azure serves deployment names, not the listed base models", Service::Azure,
       [](const ServiceDialect& d) {
         json body = chat(d, json::array({user("hi")}));
         // The very id that the Azure row of the model list test finds in the list: being listed
         // does not mean that it can be called.
         body["model"] = "gpt-4o-2024-11-20";
         return body;
       },
       404, "\"code\":\"model_not_found\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn svc;
    ServiceDialect dialect(svc, c.service);
    const Answer answer = send(dialect, svc, "POST", dialect.chat_path(), c.body(dialect));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.whole) {
      EXPECT_EQ(answer.body, c.answer);
    } else {
      EXPECT_NE(answer.body.find(c.answer), std::string::npos) << answer.body;
    }
    // Exactly one: the refusal has to be counted, and counted once, because other tests read this
    // number to tell whether a client sent something its service refuses.
    EXPECT_EQ(dialect.refused_count(), 1u);
  }
}

TEST(ServiceDialects, ModelListsStateWhatEachServiceStates) {
  struct Case {
    Service service;
    std::string path;
    std::string part;
  };
  // The window goes by a different name from service to service: context_length, max_model_len,
  // n_ctx or context_window. The Ollama, Azure and Gemini rows look for a model id instead. The
  // last row expects an error, because send() adds a bearer token but no anthropic-version header.
  const std::vector<Case> cases = {
      {Service::Together, "/v1/models", R"([{"context_length":32768,)"},
      {Service::Vllm, "/v1/models", R"("max_model_len":32768)"},
      {Service::LlamaCpp, "/v1/models", R"("n_ctx":16384)"},
      {Service::OpenRouter, "/api/v1/models", R"("context_length":32768)"},
      {Service::GroqFree, "/openai/v1/models", R"("context_window":131072)"},
      {Service::Ollama, "/v1/models", R"("id":"qwen2.5-coder:latest")"},
      {Service::Azure, "/openai/v1/models", R"("id":"gpt-4o-2024-11-20")"},
      {Service::Gemini, "/v1beta/openai/models", R"("id":"models/gemini-2.5-flash")"},
      {Service::AnthropicCompatible, "/v1/models",
       R"({"error":{"message":"anthropic-version: header is required","type":"invalid_request_error"},"type":"error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(traits_of(c.service).name);
    StandIn svc;
    ServiceDialect dialect(svc, c.service);
    const Answer answer = send(dialect, svc, "GET", c.path);
    EXPECT_NE(answer.body.find(c.part), std::string::npos) << answer.body;
  }
}

TEST(ServiceDialects, StreamErrorsComeInEachServicesShape) {
  struct Case {
    Service service;
    std::string part;
  };
  // OpenRouter has two rows because its stream has to show both the error object and the finish
  // reason "error". The llama-server part starts with a blank line, which ends the event before
  // it, and then an "error:" field where the OpenAI row has "data:".
  const std::vector<Case> cases = {
      {Service::OpenRouter,
       R"("error":{"code":"server_error","message":"Provider disconnected unexpectedly"})"},
      {Service::OpenRouter, R"("finish_reason":"error")"},
      {Service::LlamaCpp, "\n\nerror: {\"code\":500,"},
      {Service::OpenAi, R"(data: {"error":{"code":null,"message":"The server had an error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(traits_of(c.service).name);
    StandIn svc;
    ServiceDialect dialect(svc, c.service);
    // The error comes after the text "Half", so the stream is already under way when it fails.
    dialect.script({stream_error("Half")});
    const Answer answer =
        send(dialect, svc, "POST", dialect.chat_path(), chat(dialect, json::array({user("hi")})));
    // The status goes out before the stream does, so a failure halfway can be told only from the
    // body.
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(c.part), std::string::npos) << answer.body;
    // The end marker must be missing, or a client could take the partial text for a complete
    // answer.
    EXPECT_EQ(answer.body.find("[DONE]"), std::string::npos) << answer.body;
  }
}

}  // namespace
}  // namespace kelvane::testing::dialects
