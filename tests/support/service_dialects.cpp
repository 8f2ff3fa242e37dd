#include "support/service_dialects.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "support/hosted_fixtures.hpp"
#include "support/strict_history.hpp"

namespace kelvane::testing::dialects {

namespace {

using nlohmann::json;

constexpr std::uint64_t kCreated = 1766000000;

// A service's traits: where it lives, what the user configures, how large
// its window is.
ServiceTraits service(std::string name, std::string base_path, std::string api_root, std::string model,
                      std::string api_key, std::uint64_t context_window) {
  ServiceTraits t;
  t.name = std::move(name);
  t.base_path = std::move(base_path);
  t.api_root = std::move(api_root);
  t.model = std::move(model);
  t.api_key = std::move(api_key);
  t.context_window = context_window;
  return t;
}

ServiceTraits listing_window(ServiceTraits t) {
  t.lists_window = true;
  return t;
}

ServiceTraits strict(ServiceTraits t) {
  t.strict_history = true;
  return t;
}

// Also answering at the server's root, without "/v1".
ServiceTraits also_at_root(ServiceTraits t) {
  t.other_roots = {""};
  return t;
}

// In the order of `Service`.
const std::vector<ServiceTraits>& all_traits() {
  static const std::vector<ServiceTraits> table = {
      service("openai_gpt_4o", "/v1", "/v1", "gpt-4o", "sk-proj-stand-in-key", 128000),
      service("openai_o4_mini", "/v1", "/v1", "o4-mini", "sk-proj-stand-in-key", 200000),
      service("openai_gpt_4_turbo", "/v1", "/v1", "gpt-4-turbo", "sk-proj-stand-in-key", 128000),
      service("gemini_2_5_flash", "/v1beta/openai/", "/v1beta/openai", "gemini-2.5-flash", "AIzaStandInKey",
              1048576),
      service("gemini_3_pro", "/v1beta/openai/", "/v1beta/openai", "gemini-3-pro-preview", "AIzaStandInKey",
              1048576),
      strict(service("mistral", "/v1", "/v1", "mistral-large-latest", "mistral-stand-in-key", 131072)),
      also_at_root(service("deepseek_chat", "", "/v1", "deepseek-chat", "sk-deepseek-stand-in", 131072)),
      also_at_root(
          service("deepseek_reasoner", "", "/v1", "deepseek-reasoner", "sk-deepseek-stand-in", 131072)),
      service("cerebras", "/v1", "/v1", "gpt-oss-120b", "csk-stand-in-key", 131072),
      service("xai_grok", "/v1", "/v1", "grok-4", "xai-stand-in-key", 256000),
      listing_window(service("groq_free", "/openai/v1", "/openai/v1", "llama-3.3-70b-versatile",
                             "gsk_stand_in_key", 131072)),
      strict(listing_window(
          service("vllm_32k", "/v1", "/v1", "mistralai/Mistral-Small-3.2-24B-Instruct-2506", "x", 32768))),
      listing_window(service("vllm_8k", "/v1", "/v1", "Qwen/Qwen2.5-Coder-7B-Instruct", "x", 8192)),
      strict(listing_window(also_at_root(
          service("llama_cpp", "", "/v1", "Mistral-Small-3.2-24B-Instruct-2506-Q4_K_M.gguf", "x", 16384)))),
      listing_window(service("openrouter", "/api/v1", "/api/v1", "qwen/qwen-2.5-coder-32b-instruct",
                             "sk-or-v1-stand-in", 32768)),
      listing_window(
          service("together", "/v1", "/v1", "Qwen/Qwen2.5-Coder-32B-Instruct", "tgp_v1_stand_in", 32768)),
      service("lm_studio", "/v1", "/v1", "qwen2.5-coder-7b-instruct", "lm-studio", 0),
      service("ollama", "/v1", "/v1", "qwen2.5-coder", "ollama", 0),
      service("azure_openai", "/openai/v1/", "/openai/v1", "my-gpt4o", "azure-stand-in-key", 128000),
      service("anthropic_compatible", "/v1/", "/v1", "claude-sonnet-4-5", "sk-ant-stand-in", 200000),
  };
  return table;
}

// --- Error envelopes ----------------------------------------------------------------

// An OpenAI-style error body.
json openai_error(std::string_view message, const json& param, const json& code,
                  std::string_view type = "invalid_request_error") {
  return {{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", code}}}};
}

Reply gemini_error(int status, std::string_view message) {
  const std::string state = status == 404 ? "NOT_FOUND" : "INVALID_ARGUMENT";
  return Reply::json(status,
                     json::array({{{"error", {{"code", status}, {"message", message}, {"status", state}}}}}));
}

Reply mistral_error(int status, std::string_view message, std::string_view type, const json& code) {
  return Reply::json(
      status,
      json{{"object", "error"}, {"message", message}, {"type", type}, {"param", nullptr}, {"code", code}});
}

Reply cerebras_error(int status, std::string_view message, std::string_view param, std::string_view code) {
  return Reply::json(
      status,
      json{{"message", message}, {"type", "invalid_request_error"}, {"param", param}, {"code", code}});
}

Reply xai_error(int status, std::string_view message) {
  return Reply::json(status, json{{"code", "Client specified an invalid argument"}, {"error", message}});
}

Reply vllm_error(std::string_view message) {
  return Reply::json(
      400, json{{"error",
                 {{"message", message}, {"type", "BadRequestError"}, {"param", nullptr}, {"code", 400}}}});
}

Reply llama_error(int status, std::string_view message, std::string_view type) {
  return Reply::json(status, json{{"error", {{"code", status}, {"message", message}, {"type", type}}}});
}

Reply anthropic_error(int status, std::string_view type, std::string_view message) {
  return Reply::json(status, json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

// A plain refusal in the service's own shape, for the checks every service
// makes (a body that is not JSON, an unknown model, a bad history).
Reply refusal(Service service, int status, std::string_view message, const json& param = nullptr,
              const json& code = nullptr) {
  switch (service) {
    case Service::Gemini:
    case Service::Gemini3:
      return gemini_error(status, message);
    case Service::Mistral:
      return mistral_error(status, message, "invalid_request_error", code);
    case Service::Cerebras:
      return cerebras_error(status, message, param.is_string() ? param.get<std::string>() : "",
                            code.is_string() ? code.get<std::string>() : "");
    case Service::Xai:
      return xai_error(status, message);
    case Service::Vllm:
    case Service::VllmSmallWindow:
      return vllm_error(message);
    case Service::LlamaCpp:
      return llama_error(status, message, "invalid_request_error");
    case Service::AnthropicCompatible:
      return anthropic_error(status, "invalid_request_error", message);
    case Service::OpenRouter:
      return Reply::json(status, json{{"error", {{"message", message}, {"code", status}}}});
    default:
      return Reply::json(status, openai_error(message, param, code));
  }
}

// The service's answer to a route it does not have.
Reply unknown_route(Service service, const RecordedRequest& request) {
  const std::string what = request.method + " " + request.path;
  switch (service) {
    case Service::OpenAi:
    case Service::OpenAiReasoning:
    case Service::OpenAiSmallOutput:
      return Reply::json(404, openai_error("Invalid URL (" + what + ")", nullptr, nullptr));
    case Service::Gemini:
    case Service::Gemini3:
      return Reply::text(
          404,
          "<!DOCTYPE html>\n<html lang=en>\n  <meta charset=utf-8>\n  <title>Error 404 (Not "
          "Found)!!1</title>\n  <p><b>404.</b> <ins>That’s an error.</ins>\n  <p>The requested URL <code>" +
              request.path + "</code> was not found on this server.  <ins>That’s all we know.</ins>\n",
          "text/html; charset=UTF-8");
    case Service::Mistral:
    case Service::Vllm:
    case Service::VllmSmallWindow:
      return Reply::json(404, json{{"detail", "Not Found"}});
    case Service::Cerebras:
      return cerebras_error(404, "Not Found", "", "not_found");
    case Service::Xai:
      return Reply::json(404, json{{"code", "Some requested entity was not found"}, {"error", "Not Found"}});
    case Service::GroqFree:
      return Reply::json(404, json{{"error",
                                    {{"message", "Unknown request URL: " + what +
                                                     ". Please check the URL for typos, or see the docs at "
                                                     "https://console.groq.com/docs/"},
                                     {"type", "invalid_request_error"},
                                     {"code", "unknown_url"}}}});
    case Service::LlamaCpp:
      return llama_error(404, "File Not Found", "not_found_error");
    case Service::OpenRouter:
      return Reply::json(404, json{{"error", {{"message", "Not Found"}, {"code", 404}}}});
    case Service::Together:
      return Reply::json(404, json{{"message", "Not Found"}});
    case Service::LmStudio:
      return Reply::json(200, json{{"error", "Unexpected endpoint or method. (" + what + ")"}});
    case Service::Ollama:
      return Reply::text(404, "404 page not found");
    case Service::Azure:
      return Reply::json(404, json{{"error", {{"code", "404"}, {"message", "Resource not found"}}}});
    case Service::AnthropicCompatible:
      return anthropic_error(404, "not_found_error", "Not Found");
    default:
      return Reply::json(404, openai_error("Not Found", nullptr, nullptr));
  }
}

// --- Model lists --------------------------------------------------------------------

json openai_model(std::string_view id, std::string_view owner) {
  return {{"id", id}, {"object", "model"}, {"created", kCreated}, {"owned_by", owner}};
}

json list_of(json data) { return {{"object", "list"}, {"data", std::move(data)}}; }

Reply models_answer(Service service, const RecordedRequest& request) {
  const ServiceTraits& t = traits_of(service);
  switch (service) {
    case Service::OpenAi:
    case Service::OpenAiReasoning:
    case Service::OpenAiSmallOutput:
      return Reply::json(
          200, list_of(json::array({openai_model("gpt-4o", "system"), openai_model("gpt-4-turbo", "system"),
                                    openai_model("o4-mini", "system")})));
    case Service::Gemini:
    case Service::Gemini3:
      return Reply::json(200, list_of(json::array({openai_model("models/gemini-2.5-flash", "google"),
                                                   openai_model("models/gemini-3-pro-preview", "google")})));
    case Service::Mistral: {
      json m = openai_model(t.model, "mistralai");
      m["capabilities"] = {{"completion_chat", true}, {"function_calling", true}};
      m["max_context_length"] = t.context_window;
      return Reply::json(200, list_of(json::array({m})));
    }
    case Service::DeepSeek:
    case Service::DeepSeekThinking:
      return Reply::json(200, list_of(json::array({openai_model("deepseek-chat", "deepseek"),
                                                   openai_model("deepseek-reasoner", "deepseek")})));
    case Service::GroqFree: {
      json m = openai_model(t.model, "Meta");
      m["active"] = true;
      m["context_window"] = t.context_window;
      m["max_completion_tokens"] = 32768;
      return Reply::json(200, list_of(json::array({m})));
    }
    case Service::Vllm:
    case Service::VllmSmallWindow: {
      json m = openai_model(t.model, "vllm");
      m["root"] = t.model;
      m["parent"] = nullptr;
      m["max_model_len"] = t.context_window;
      return Reply::json(200, list_of(json::array({m})));
    }
    case Service::LlamaCpp: {
      json m = openai_model(t.model, "llamacpp");
      m["meta"] = {{"vocab_type", 2},           {"n_vocab", 131072}, {"n_ctx_train", 131072},
                   {"n_ctx", t.context_window}, {"n_embd", 5120},    {"n_params", 23572403200ULL},
                   {"size", 14333861888ULL}};
      json body = list_of(json::array({m}));
      body["models"] = json::array({{{"name", t.model}, {"model", t.model}, {"type", "model"}}});
      return Reply::json(200, body);
    }
    case Service::OpenRouter:
      return Reply::json(
          200,
          json{{"data", json::array({{{"id", t.model},
                                      {"name", "Qwen2.5 Coder 32B Instruct"},
                                      {"created", kCreated},
                                      {"context_length", t.context_window},
                                      {"top_provider",
                                       {{"context_length", t.context_window},
                                        {"max_completion_tokens", 16384},
                                        {"is_moderated", false}}},
                                      {"supported_parameters", json::array({"max_tokens", "temperature",
                                                                            "tools", "tool_choice"})}}})}});
    case Service::Together:
      return Reply::json(200, json::array({{{"id", t.model},
                                            {"object", "model"},
                                            {"created", kCreated},
                                            {"type", "chat"},
                                            {"display_name", "Qwen 2.5 Coder 32B Instruct"},
                                            {"organization", "Qwen"},
                                            {"context_length", t.context_window}}}));
    case Service::LmStudio:
      return Reply::json(
          200,
          list_of(json::array({openai_model(t.model, "organization_owner"),
                               openai_model("text-embedding-nomic-embed-text-v1.5", "organization_owner")})));
    case Service::Ollama:
      return Reply::json(200, list_of(json::array({openai_model("qwen2.5-coder:latest", "library")})));
    case Service::Azure: {
      json m = openai_model("gpt-4o-2024-11-20", "system");
      m["status"] = "succeeded";
      m["capabilities"] = {{"chat_completion", true}, {"completion", false}};
      return Reply::json(200, list_of(json::array({m})));
    }
    case Service::AnthropicCompatible:
      if (!request.header("anthropic-version")) {
        return anthropic_error(400, "invalid_request_error", "anthropic-version: header is required");
      }
      return Reply::json(200, json{{"data", json::array({{{"type", "model"},
                                                          {"id", "claude-sonnet-4-5-20250929"},
                                                          {"display_name", "Claude Sonnet 4.5"}}})},
                                   {"has_more", false}});
    case Service::Cerebras:
      return Reply::json(200, list_of(json::array({openai_model(t.model, "Cerebras")})));
    case Service::Xai:
      return Reply::json(200, list_of(json::array({openai_model(t.model, "xai")})));
  }
  return Reply::status(500);
}

// --- Checks of a chat request ------------------------------------------------------

bool accepts_model(Service service, const std::string& model) {
  switch (service) {
    case Service::LlamaCpp:
      return true;  // llama-server serves its one model under any name
    case Service::Ollama:
      return model == "qwen2.5-coder" || model == "qwen2.5-coder:latest";
    default:
      return model == traits_of(service).model;
  }
}

// The fields named in `common` and in `own`, each a list of words.
std::set<std::string> fields(std::string_view common, std::string_view own) {
  std::set<std::string> out;
  for (const std::string_view list : {common, own}) {
    std::size_t at = 0;
    while (at < list.size()) {
      const std::size_t end = std::min(list.find(' ', at), list.size());
      if (end > at) out.emplace(list.substr(at, end - at));
      at = end + 1;
    }
  }
  return out;
}

// The fields of a chat request each strict service knows; it refuses any
// other.
const std::set<std::string>& known_fields(Service service) {
  constexpr std::string_view common =
      "model messages stream max_tokens temperature top_p n stop tools tool_choice response_format "
      "presence_penalty frequency_penalty";
  static const std::set<std::string> openai = fields(
      common,
      "stream_options max_completion_tokens parallel_tool_calls metadata store seed user logit_bias logprobs "
      "top_logprobs reasoning_effort service_tier modalities prediction audio verbosity web_search_options "
      "prompt_cache_key safety_identifier");
  static const std::set<std::string> gemini = fields(
      common, "stream_options max_completion_tokens reasoning_effort seed extra_body logprobs top_logprobs");
  static const std::set<std::string> mistral =
      fields(common, "random_seed prediction parallel_tool_calls safe_prompt prompt_mode");
  static const std::set<std::string> cerebras =
      fields(common,
             "stream_options max_completion_tokens parallel_tool_calls seed user logprobs top_logprobs "
             "reasoning_effort");
  static const std::set<std::string> any;
  switch (service) {
    case Service::OpenAi:
    case Service::OpenAiReasoning:
    case Service::OpenAiSmallOutput:
      return openai;
    case Service::Gemini:
    case Service::Gemini3:
      return gemini;
    case Service::Mistral:
      return mistral;
    case Service::Cerebras:
      return cerebras;
    default:
      return any;
  }
}

std::optional<Reply> unknown_field_refusal(Service service, const json& body) {
  const std::set<std::string>& known = known_fields(service);
  if (known.empty()) return std::nullopt;
  for (const auto& [field, value] : body.items()) {
    if (known.contains(field)) continue;
    switch (service) {
      case Service::Gemini:
      case Service::Gemini3:
        return gemini_error(
            400, "Invalid JSON payload received. Unknown name \"" + field + "\": Cannot find field.");
      case Service::Mistral:
        return Reply::json(422, json{{"object", "error"},
                                     {"message",
                                      {{"detail", json::array({{{"type", "extra_forbidden"},
                                                                {"loc", json::array({"body", field})},
                                                                {"msg", "Extra inputs are not permitted"},
                                                                {"input", value}}})}}},
                                     {"type", "invalid_request_error"},
                                     {"param", nullptr},
                                     {"code", nullptr}});
      case Service::Cerebras:
        return cerebras_error(422, field + ": property '" + field + "' is unsupported", "validation_error",
                              "wrong_api_format");
      default:
        return Reply::json(
            400, openai_error("Unrecognized request argument supplied: " + field, nullptr, nullptr));
    }
  }
  return std::nullopt;
}

bool is_openai(Service service) {
  return service == Service::OpenAi || service == Service::OpenAiReasoning ||
         service == Service::OpenAiSmallOutput;
}

std::optional<std::uint64_t> requested_output(const json& body) {
  for (const char* field : {"max_completion_tokens", "max_tokens"}) {
    if (const auto it = body.find(field); it != body.end() && it->is_number_integer()) {
      return it->get<std::uint64_t>();
    }
  }
  return std::nullopt;
}

std::optional<Reply> parameter_refusal(Service service, const json& body) {
  if (is_openai(service)) {
    if (const auto metadata = body.find("metadata"); metadata != body.end()) {
      if (body.value("store", false) != true) {
        return Reply::json(
            400, openai_error("The 'metadata' parameter is only allowed when 'store' is enabled.", "metadata",
                              nullptr));
      }
      for (const auto& [key, value] : metadata->items()) {
        if (value.is_string()) continue;
        const std::string found = value.is_boolean()  ? "a boolean"
                                  : value.is_number() ? "an integer"
                                                      : "an object";
        return Reply::json(400, openai_error("Invalid type for 'metadata." + key +
                                                 "': expected a string, but got " + found + " instead.",
                                             "metadata." + key, "invalid_type"));
      }
    }
  }
  if (service == Service::OpenAiReasoning) {
    if (body.contains("parallel_tool_calls")) {
      return Reply::json(
          400, openai_error("Unsupported parameter: 'parallel_tool_calls' is not supported with this model.",
                            "parallel_tool_calls", "unsupported_parameter"));
    }
    if (body.contains("max_tokens")) {
      return Reply::json(400,
                         openai_error("Unsupported parameter: 'max_tokens' is not supported with this model. "
                                      "Use 'max_completion_tokens' instead.",
                                      "max_tokens", "unsupported_parameter"));
    }
    if (const auto t = body.find("temperature");
        t != body.end() && !(t->is_number() && t->get<double>() == 1.0)) {
      return Reply::json(400, openai_error("Unsupported value: 'temperature' does not support " + t->dump() +
                                               " with this model. Only the default (1) value is supported.",
                                           "temperature", "unsupported_value"));
    }
  }
  const std::optional<std::uint64_t> output = requested_output(body);
  if (service == Service::OpenAiSmallOutput && output && *output > 4096) {
    const std::string field = body.contains("max_completion_tokens") ? "max_completion_tokens" : "max_tokens";
    return Reply::json(400,
                       openai_error(field + " is too large: " + std::to_string(*output) +
                                        ". This model supports at most 4096 completion tokens, whereas you "
                                        "provided " +
                                        std::to_string(*output) + ".",
                                    field, "invalid_value"));
  }
  if (service == Service::DeepSeek && output && (*output < 1 || *output > 8192)) {
    return Reply::json(
        400, openai_error("Invalid max_tokens value, the valid range of max_tokens is [1, 8192]", nullptr,
                          "invalid_request_error"));
  }
  if ((service == Service::Vllm || service == Service::VllmSmallWindow) && output &&
      *output > traits_of(service).context_window) {
    return vllm_error("max_tokens=" + std::to_string(*output) + " cannot be greater than max_model_len=" +
                      std::to_string(traits_of(service).context_window) +
                      ". Please request fewer output tokens.");
  }
  return std::nullopt;
}

bool nine_alphanumerics(const std::string& id) {
  return id.size() == 9 &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The calls of an assistant message, or an empty array.
json calls_of(const json& message) {
  const auto it = message.find("tool_calls");
  return it != message.end() && it->is_array() ? *it : json::array();
}

bool arguments_are_an_object(const json& call) {
  const json arguments = call.contains("function") ? call["function"].value("arguments", json()) : json();
  if (arguments.is_object()) return true;
  if (!arguments.is_string()) return false;
  const json parsed = json::parse(arguments.get<std::string>(), nullptr, false);
  return parsed.is_object();
}

// The index of the last user message: the start of the turn the request
// belongs to.
std::size_t turn_start(const json& messages) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("role", "") == "user") start = i;
  }
  return start;
}

// Mistral's own API: its order of roles, its ids and call arguments.
std::optional<Reply> mistral_history_refusal(const json& messages) {
  std::string previous;
  for (const json& message : messages) {
    const std::string role = message.value("role", "");
    if (!previous.empty()) {
      static const std::map<std::string, std::set<std::string>> allowed = {
          {"system", {"user", "assistant", "system"}},
          {"user", {"assistant", "system", "user"}},
          {"assistant", {"assistant", "user", "tool"}},
          {"tool", {"assistant", "tool"}}};
      const auto expected = allowed.find(previous);
      if (expected != allowed.end() && !expected->second.contains(role)) {
        return mistral_error(400, "Unexpected role '" + role + "' after role '" + previous + "'",
                             "invalid_request_message_order", "3230");
      }
    }
    previous = role;
    std::vector<std::string> ids;
    for (const json& call : calls_of(message)) {
      ids.push_back(call.value("id", ""));
      if (!arguments_are_an_object(call)) {
        return mistral_error(400, "Function call arguments must be a JSON object", "invalid_function_call",
                             "3280");
      }
    }
    if (role == "tool") ids.push_back(message.value("tool_call_id", ""));
    for (const std::string& id : ids) {
      if (!nine_alphanumerics(id)) {
        return mistral_error(400,
                             "Tool call id was " + id + " but must be a-z, A-Z, 0-9, with a length of 9.",
                             "invalid_function_call", "3280");
      }
    }
  }
  return std::nullopt;
}

std::optional<Reply> history_refusal(Service service, const json& messages,
                                     const std::set<std::string>& signatures) {
  if (service == Service::Mistral) return mistral_history_refusal(messages);
  if (service == Service::Vllm || service == Service::LlamaCpp) {
    if (std::optional<std::string> why = strict_history_fault(json{{"messages", messages}})) {
      return service == Service::Vllm ? vllm_error(*why) : llama_error(500, *why, "server_error");
    }
  }
  const std::size_t start = turn_start(messages);
  for (std::size_t i = start; i < messages.size(); ++i) {
    const json calls = calls_of(messages[i]);
    if (calls.empty()) continue;
    if (service == Service::DeepSeekThinking && !messages[i].contains("reasoning_content")) {
      return Reply::json(400,
                         openai_error("Missing `reasoning_content` field in the assistant message at message "
                                      "index " +
                                          std::to_string(i) +
                                          ". For more information, please refer to "
                                          "https://api-docs.deepseek.com/guides/thinking_mode#tool-calls",
                                      nullptr, "invalid_request_error"));
    }
    if (service == Service::Gemini3) {
      const json& first = calls.front();
      std::string signature;
      if (first.contains("extra_content") && first["extra_content"].is_object()) {
        const json google = first["extra_content"].value("google", json::object());
        if (google.is_object()) signature = google.value("thought_signature", "");
      }
      if (!signatures.contains(signature)) {
        const std::string name = first.contains("function") ? first["function"].value("name", "") : "";
        return gemini_error(400,
                            "Function call is missing a thought_signature in functionCall parts. This is "
                            "required for tools to work correctly, and missing thought_signature may lead to "
                            "degraded model performance. Additional data, function call `default_api:" +
                                name + "` , position " + std::to_string(i + 1) +
                                ". Please refer to https://ai.google.dev/gemini-api/docs/thought-signatures "
                                "for more details.");
      }
    }
  }
  return std::nullopt;
}

std::optional<Reply> window_refusal(Service service, const json& body) {
  const ServiceTraits& t = traits_of(service);
  const std::uint64_t prompt = prompt_tokens(body);
  const std::uint64_t output = requested_output(body).value_or(0);
  const std::uint64_t window = t.context_window;
  const std::string p = std::to_string(prompt);
  const std::string o = std::to_string(output);
  const std::string w = std::to_string(window);
  const std::string total = std::to_string(prompt + output);
  if (service == Service::GroqFree) {
    constexpr std::uint64_t kTokensPerMinute = 8000;
    if (prompt + output <= kTokensPerMinute) return std::nullopt;
    return Reply::json(413,
                       json{{"error",
                             {{"message", "Request too large for model `" + t.model +
                                              "` in organization `org_01standin` service tier `on_demand` on "
                                              "tokens per minute (TPM): Limit 8000, Requested " +
                                              total +
                                              ", please reduce your message size and try again. Need more "
                                              "tokens? Upgrade to Dev Tier today at "
                                              "https://console.groq.com/settings/billing"},
                              {"type", "tokens"},
                              {"code", "rate_limit_exceeded"}}}});
  }
  if (window == 0) return std::nullopt;
  if (service == Service::LlamaCpp) {
    // llama-server counts only the prompt against its slot; generation
    // stops when the context is full.
    if (prompt < window) return std::nullopt;
    return Reply::json(
        400, json{{"error",
                   {{"code", 400},
                    {"message", "request (" + p + " tokens) exceeds the available context size (" + w +
                                    " tokens), try increasing it"},
                    {"type", "exceed_context_size_error"},
                    {"n_prompt_tokens", prompt},
                    {"n_ctx", window}}}});
  }
  if (prompt + output <= window) return std::nullopt;
  switch (service) {
    case Service::Vllm:
    case Service::VllmSmallWindow:
      return vllm_error(
          "This model's maximum context length is " + w + " tokens. However, you requested " + o +
          " output tokens and your prompt contains at least " + std::to_string(prompt) +
          " input tokens, for a total of at least " + total +
          " tokens. Please reduce the length of the input prompt or the number of requested output "
          "tokens.");
    case Service::OpenRouter:
      return Reply::json(
          400, json{{"error",
                     {{"message", "This endpoint's maximum context length is " + w +
                                      " tokens. However, you requested about " + total + " tokens (" + p +
                                      " of text input, " + o +
                                      " in the output). Please reduce the length of either one, or "
                                      "use the \"middle-out\" transform to compress your prompt "
                                      "automatically."},
                      {"code", 400},
                      {"metadata", {{"provider_name", nullptr}}}}}});
    case Service::Mistral:
      return mistral_error(400,
                           "Prompt contains " + p + " tokens and " + o +
                               " draft tokens, too large for model with " + w + " maximum context length",
                           "invalid_request_error", "3051");
    case Service::Cerebras:
      return cerebras_error(400, "Please reduce the length of the messages or completion.", "messages",
                            "context_length_exceeded");
    case Service::Xai:
      return xai_error(
          400, "This model's maximum prompt length is " + w + " but the request contains " + p + " tokens.");
    case Service::Gemini:
    case Service::Gemini3:
      return gemini_error(
          400, "The input token count (" + p + ") exceeds the maximum number of tokens allowed (" + w + ").");
    case Service::AnthropicCompatible:
      return anthropic_error(400, "invalid_request_error",
                             "prompt is too long: " + p + " tokens > " + w + " maximum");
    default:
      return Reply::json(
          400,
          openai_error("This model's maximum context length is " + w + " tokens. However, you requested " +
                           total + " tokens (" + p + " in the messages, " + o +
                           " in the completion). Please reduce the length of the messages or "
                           "completion.",
                       "messages", "context_length_exceeded"));
  }
}

bool needs_key(Service service) {
  switch (service) {
    case Service::Vllm:
    case Service::VllmSmallWindow:
    case Service::LlamaCpp:
    case Service::LmStudio:
    case Service::Ollama:
      return false;
    default:
      return true;
  }
}

}  // namespace

const std::vector<Service>& all_services() {
  static const std::vector<Service> services = {Service::OpenAi,
                                                Service::OpenAiReasoning,
                                                Service::OpenAiSmallOutput,
                                                Service::Gemini,
                                                Service::Gemini3,
                                                Service::Mistral,
                                                Service::DeepSeek,
                                                Service::DeepSeekThinking,
                                                Service::Cerebras,
                                                Service::Xai,
                                                Service::GroqFree,
                                                Service::Vllm,
                                                Service::VllmSmallWindow,
                                                Service::LlamaCpp,
                                                Service::OpenRouter,
                                                Service::Together,
                                                Service::LmStudio,
                                                Service::Ollama,
                                                Service::Azure,
                                                Service::AnthropicCompatible};
  return services;
}

const ServiceTraits& traits_of(Service service) { return all_traits().at(static_cast<std::size_t>(service)); }

Step say(std::string text) { return {.kind = Step::Kind::Answer, .text = std::move(text), .calls = {}}; }
Step call(std::string name, std::string arguments) {
  return {.kind = Step::Kind::Calls, .text = {}, .calls = {{std::move(name), std::move(arguments)}}};
}
Step calls(std::vector<ToolCall> calls) {
  return {.kind = Step::Kind::Calls, .text = {}, .calls = std::move(calls)};
}
Step stream_error(std::string partial) {
  return {.kind = Step::Kind::StreamError, .text = std::move(partial), .calls = {}};
}
Step cut_stream(std::string partial) {
  return {.kind = Step::Kind::CutStream, .text = std::move(partial), .calls = {}};
}

// --- Shared rules -------------------------------------------------------------------

std::uint64_t prompt_tokens(const json& request) {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  const auto text_bytes = [](const json& value) -> std::uint64_t {
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    if (value.is_null()) return 0;
    return value.dump().size();
  };
  if (const auto it = request.find("messages"); it != request.end() && it->is_array()) {
    for (const json& message : *it) {
      ++messages;
      bytes += text_bytes(message.value("content", json()));
      bytes += text_bytes(message.value("reasoning_content", json()));
      for (const json& call : calls_of(message)) {
        if (!call.contains("function")) continue;
        bytes += text_bytes(call["function"].value("name", json()));
        bytes += text_bytes(call["function"].value("arguments", json()));
      }
    }
  }
  if (const auto it = request.find("tools"); it != request.end()) bytes += it->dump().size();
  return (bytes + 3) / 4 + 4 * messages;
}

// --- The dialect ----------------------------------------------------------------------

struct ServiceDialect::State {
  explicit State(Service s) : service(s), random(std::random_device{}()) {}

  Service service;
  mutable std::mutex mutex;
  std::vector<Step> steps;
  std::size_t next = 0;
  std::size_t served = 0;
  std::vector<ChatExchange> exchanges;
  std::vector<std::string> unserved;
  std::size_t capability_requests = 0;
  std::set<std::string> signatures;
  std::mt19937_64 random;

  std::string random_text(std::size_t size, std::string_view alphabet) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  }
  std::string alphanumerics(std::size_t size) {
    return random_text(size, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  }

  // A call id as the service makes them.
  std::string call_id() {
    switch (service) {
      case Service::Mistral:
      case Service::Vllm:  // vLLM's Mistral tool parser makes Mistral's ids
        return alphanumerics(9);
      case Service::DeepSeek:
      case Service::DeepSeekThinking:
        return "call_00_" + alphanumerics(24);
      case Service::VllmSmallWindow:
        return "chatcmpl-tool-" + random_text(32, "0123456789abcdef");
      case Service::LlamaCpp:
        return alphanumerics(32);
      case Service::Ollama:
        return "call_" + random_text(8, "abcdefghijklmnopqrstuvwxyz0123456789");
      case Service::Gemini:
      case Service::Gemini3:
        return "function-call-" + random_text(19, "0123456789");
      default:
        return "call_" + alphanumerics(24);
    }
  }

  Step take_step() {
    if (steps.empty()) return say("ok");
    const Step step = steps[std::min(next, steps.size() - 1)];
    if (next < steps.size()) ++next;
    return step;
  }

  std::string chunk(const json& delta, const json& finish, const std::string& id, const std::string& model,
                    json extra = json::object()) const {
    json payload = {{"id", id},
                    {"object", "chat.completion.chunk"},
                    {"created", kCreated},
                    {"model", model},
                    {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    return hosted::sse_json(payload);
  }

  // The step written as this service streams it.
  Reply render(const Step& step, const std::string& model) {
    const std::string id = "chatcmpl-" + alphanumerics(20);
    std::vector<BodyStep> body;
    if (service == Service::OpenRouter) body.emplace_back(std::string(": OPENROUTER PROCESSING\n\n"));
    body.emplace_back(
        chunk({{"role", "assistant"}, {"content", service == Service::LlamaCpp ? json() : json("")}}, nullptr,
              id, model));
    if (service == Service::DeepSeekThinking) {
      body.emplace_back(
          chunk({{"content", nullptr}, {"reasoning_content", "The user wants this; "}}, nullptr, id, model));
      body.emplace_back(
          chunk({{"content", nullptr}, {"reasoning_content", "I will do it."}}, nullptr, id, model));
    }
    const auto stream_text = [&](const std::string& text) {
      const std::size_t half = text.size() / 2;
      for (const std::string& piece : {text.substr(0, half), text.substr(half)}) {
        if (!piece.empty()) body.emplace_back(chunk({{"content", piece}}, nullptr, id, model));
      }
    };
    switch (step.kind) {
      case Step::Kind::Answer:
        stream_text(step.text);
        break;
      case Step::Kind::Calls:
        for (std::size_t i = 0; i < step.calls.size(); ++i) {
          const ToolCall& c = step.calls[i];
          json call = {{"id", call_id()}, {"type", "function"}, {"function", {{"name", c.name}}}};
          const bool whole = service == Service::Mistral || service == Service::Gemini ||
                             service == Service::Gemini3 || service == Service::Ollama;
          if (service != Service::Gemini && service != Service::Gemini3) call["index"] = i;
          if (service == Service::Gemini3 && i == 0) {
            const std::string signature = "Cs" + alphanumerics(40) + "==";
            signatures.insert(signature);
            call["extra_content"] = {{"google", {{"thought_signature", signature}}}};
          }
          if (whole) {
            call["function"]["arguments"] = c.arguments;
            body.emplace_back(chunk({{"tool_calls", json::array({call})}}, nullptr, id, model));
            continue;
          }
          call["function"]["arguments"] = "";
          body.emplace_back(chunk({{"tool_calls", json::array({call})}}, nullptr, id, model));
          const std::size_t half = c.arguments.size() / 2;
          for (const std::string& piece : {c.arguments.substr(0, half), c.arguments.substr(half)}) {
            if (piece.empty()) continue;
            body.emplace_back(
                chunk({{"tool_calls", json::array({{{"index", i}, {"function", {{"arguments", piece}}}}})}},
                      nullptr, id, model));
          }
        }
        break;
      case Step::Kind::StreamError:
        stream_text(step.text);
        if (service == Service::OpenRouter) {
          body.emplace_back(
              chunk({{"content", ""}}, "error", id, model,
                    {{"error", {{"code", "server_error"}, {"message", "Provider disconnected unexpectedly"}}},
                     {"provider", "Hyperbolic"}}));
        } else if (service == Service::LlamaCpp) {
          body.emplace_back(
              std::string(
                  R"(error: {"code":500,"message":"Context size has been exceeded.","type":"server_error"})") +
              "\n\n");
        } else {
          body.emplace_back(hosted::sse_json(
              openai_error("The server had an error while processing your request. Sorry about that!",
                           nullptr, nullptr, "server_error")));
        }
        return Reply::sse(std::move(body));
      case Step::Kind::CutStream:
        stream_text(step.text);
        return Reply::sse(std::move(body));
    }
    const std::string finish = step.kind == Step::Kind::Calls ? "tool_calls" : "stop";
    json extra = json::object();
    if (service == Service::LlamaCpp) {
      extra["timings"] = {{"prompt_n", 1}, {"prompt_ms", 1.0}, {"predicted_n", 1}, {"predicted_ms", 1.0}};
    }
    body.emplace_back(chunk(json::object(), finish, id, model, extra));
    if (service != Service::LlamaCpp) {
      body.emplace_back(hosted::sse_json(
          {{"id", id},
           {"object", "chat.completion.chunk"},
           {"created", kCreated},
           {"model", model},
           {"choices", json::array()},
           {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}}));
    }
    body.emplace_back(hosted::done());
    return Reply::sse(std::move(body));
  }

  Reply answer_chat(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    ChatExchange exchange;
    exchange.body = request.body;
    exchange.request = json::parse(request.body, nullptr, false);
    const auto refused = [&](Refused rule, Reply reply) {
      exchange.status = reply.status_code();
      exchange.refusal = reply.body_text();
      exchange.refused = rule;
      exchanges.push_back(std::move(exchange));
      return reply;
    };
    if (needs_key(service)) {
      const std::optional<std::string> auth = request.header("authorization");
      if (!auth || *auth != "Bearer " + traits_of(service).api_key) {
        return refused(Refused::Key,
                       refusal(service, 401, "Incorrect API key provided.", nullptr, "invalid_api_key"));
      }
    }
    const json& body = exchange.request;
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
      return refused(Refused::Body,
                     refusal(service, 400, "We could not parse the JSON body of your request."));
    }
    const std::string model = body.value("model", "");
    if (!accepts_model(service, model)) {
      return refused(
          Refused::Model,
          refusal(service, 404, "The model `" + model + "` does not exist or you do not have access to it.",
                  nullptr, "model_not_found"));
    }
    if (auto r = unknown_field_refusal(service, body)) return refused(Refused::Field, std::move(*r));
    if (auto r = parameter_refusal(service, body)) return refused(Refused::Parameter, std::move(*r));
    if (auto r = history_refusal(service, body["messages"], signatures)) {
      return refused(Refused::History, std::move(*r));
    }
    if (auto r = window_refusal(service, body)) return refused(Refused::Window, std::move(*r));
    ++served;
    exchange.status = 200;
    exchanges.push_back(std::move(exchange));
    return render(take_step(), model);
  }

  Reply answer_unknown(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    if (request.path.ends_with("/agent-capabilities")) {
      ++capability_requests;
    } else {
      unserved.push_back(request.method + " " + request.path);
    }
    return unknown_route(service, request);
  }
};

ServiceDialect::ServiceDialect(StandIn& svc, Service service)
    : svc_(&svc), service_(service), state_(std::make_shared<State>(service)) {
  const ServiceTraits& t = traits();
  std::vector<std::string> roots{t.api_root};
  roots.insert(roots.end(), t.other_roots.begin(), t.other_roots.end());
  const std::shared_ptr<State> state = state_;
  for (const std::string& root : roots) {
    svc.on("GET", root + "/models").handle([service](const RecordedRequest& r) {
      return models_answer(service, r);
    });
    svc.on("POST", root + "/chat/completions").handle([state](const RecordedRequest& r) {
      return state->answer_chat(r);
    });
  }
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    svc.on(method, "/*").handle([state](const RecordedRequest& r) { return state->answer_unknown(r); });
  }
}

std::string ServiceDialect::base_url() const { return svc_->base_url() + traits().base_path; }

std::string ServiceDialect::chat_path() const { return traits().api_root + "/chat/completions"; }

void ServiceDialect::script(std::vector<Step> steps) {
  std::lock_guard lock(state_->mutex);
  state_->steps = std::move(steps);
  state_->next = 0;
}

std::vector<ChatExchange> ServiceDialect::exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

std::size_t ServiceDialect::refused_count() const {
  const ServiceTraits& t = traits();
  std::size_t total = svc_->count("POST", t.api_root + "/chat/completions");
  for (const std::string& root : t.other_roots) total += svc_->count("POST", root + "/chat/completions");
  std::lock_guard lock(state_->mutex);
  return total - state_->served;
}

std::vector<std::string> ServiceDialect::refusals() const {
  std::vector<std::string> out;
  for (const ChatExchange& e : exchanges()) {
    if (e.status != 200) out.push_back(std::to_string(e.status) + " " + e.refusal);
  }
  return out;
}

std::size_t ServiceDialect::refused_for(Refused rule) const {
  const auto all = exchanges();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [rule](const ChatExchange& e) { return e.refused == rule; }));
}

std::vector<std::string> ServiceDialect::unserved_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->unserved;
}

std::size_t ServiceDialect::capability_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->capability_requests;
}

}  // namespace kelvane::testing::dialects
