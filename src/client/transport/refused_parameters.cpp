#include "client/transport/refused_parameters.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "log/log.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {

namespace {

std::optional<RefusedParameter> parameter_named(std::string_view name) {
  if (name == "metadata" || name.starts_with("metadata.") || name.starts_with("metadata["))
    return RefusedParameter::Metadata;
  if (name == "max_tokens") return RefusedParameter::MaxTokens;
  if (name == "temperature") return RefusedParameter::Temperature;
  return std::nullopt;
}

std::string_view parameter_key(RefusedParameter p) {
  switch (p) {
    case RefusedParameter::Metadata:
      return "metadata";
    case RefusedParameter::MaxTokens:
      return "max_tokens";
    case RefusedParameter::Temperature:
      return "temperature";
  }
  return "";
}

// Without a "param", the message must say the parameter is refused.
bool says_refused(std::string_view lower_message) {
  static constexpr std::array<std::string_view, 8> kPhrases = {
      "unsupported",   "not supported", "not allowed",       "only allowed",
      "not permitted", "unrecognized",  "unknown parameter", "does not support",
  };
  for (std::string_view phrase : kPhrases) {
    if (lower_message.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first of the three names that the message names as a word ('max_tokens',
// "temperature", metadata.x, ...).
std::optional<RefusedParameter> named_parameter(std::string_view message) {
  std::optional<RefusedParameter> found;
  std::size_t found_at = std::string_view::npos;
  for (std::string_view name : {"metadata", "max_tokens", "temperature"}) {
    std::size_t at = 0;
    while ((at = message.find(name, at)) != std::string_view::npos && at < found_at) {
      const std::size_t end = at + name.size();
      if ((at == 0 || !is_name_char(message[at - 1])) &&
          (end == message.size() || !is_name_char(message[end]))) {
        found = parameter_named(name);
        found_at = at;
        break;
      }
      at = end;
    }
  }
  return found;
}

struct KeptAdjustments {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, protocol::RequestAdjustments, std::less<>> by_service;
};

KeptAdjustments& kept() {
  static KeptAdjustments instance;
  return instance;
}

bool& flag_of(protocol::RequestAdjustments& a, RefusedParameter p) {
  switch (p) {
    case RefusedParameter::Metadata:
      return a.omit_metadata;
    case RefusedParameter::MaxTokens:
      return a.max_completion_tokens;
    case RefusedParameter::Temperature:
      break;
  }
  return a.omit_temperature;
}

}  // namespace

std::optional<RefusedParameter> refused_chat_parameter(int status, std::string_view body) {
  if (status != 400) return std::nullopt;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return std::nullopt;
  const auto param = error->find("param");
  if (param != error->end() && param->is_string())
    return parameter_named(param->get_ref<const std::string&>());
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  const std::string& text = message->get_ref<const std::string&>();
  if (!says_refused(text::ascii_lower(text))) return std::nullopt;
  return named_parameter(text);
}

protocol::RequestAdjustments request_adjustments(std::string_view base_url, std::string_view model) {
  KeptAdjustments& k = kept();
  std::lock_guard lock(k.mutex);
  const auto it = k.by_service.find(std::pair<std::string, std::string>(base_url, model));
  return it == k.by_service.end() ? protocol::RequestAdjustments{} : it->second;
}

bool adjust_for_refusal(protocol::RequestAdjustments& adjustments, RefusedParameter parameter,
                        std::string_view base_url, std::string_view model) {
  bool& flag = flag_of(adjustments, parameter);
  if (flag) return false;
  flag = true;
  bool first = false;
  {
    KeptAdjustments& k = kept();
    std::lock_guard lock(k.mutex);
    bool& kept_flag = flag_of(k.by_service[std::pair<std::string, std::string>(base_url, model)], parameter);
    first = !kept_flag;
    kept_flag = true;
  }
  if (first) {
    KLOG_EVENT(log::Level::Info, "kelvane::client",
               parameter == RefusedParameter::MaxTokens
                   ? "the service refused a chat request parameter; sending it as max_completion_tokens"
                   : "the service refused a chat request parameter; sending requests without it",
               {"parameter", parameter_key(parameter)}, {"url", base_url}, {"model", model});
  }
  return true;
}

}  // namespace kelvane::client
