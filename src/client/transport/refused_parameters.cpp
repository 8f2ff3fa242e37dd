// Reading a refusal out of an error body, in every shape services use.

#include "client/transport/refused_parameters.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/nlohmann_bridge.hpp"
#include "text/unicode.hpp"

namespace kelvane::client {

namespace {

struct ParameterName {
  std::string_view name;
  RefusedParameter parameter;
};

// The names a message may give a parameter: as sent, and in the camel case
// some services write them in.
constexpr std::array<ParameterName, 6> kParameterNames{{
    {"metadata", RefusedParameter::Metadata},
    {"max_tokens", RefusedParameter::MaxTokens},
    {"maxTokens", RefusedParameter::MaxTokens},
    {"temperature", RefusedParameter::Temperature},
    {"parallel_tool_calls", RefusedParameter::ParallelToolCalls},
    {"parallelToolCalls", RefusedParameter::ParallelToolCalls},
}};

// A "param" (or a pydantic "loc" member) as the request spells it.
std::optional<RefusedParameter> refused_member_named(std::string_view name) {
  if (name == "metadata" || name.starts_with("metadata.") || name.starts_with("metadata["))
    return RefusedParameter::Metadata;
  if (name == "max_tokens") return RefusedParameter::MaxTokens;
  if (name == "temperature") return RefusedParameter::Temperature;
  if (name == "parallel_tool_calls") return RefusedParameter::ParallelToolCalls;
  return std::nullopt;
}

// The message must say that a parameter is refused, not that its value is
// out of range.
bool says_refused(std::string_view message) {
  static constexpr std::array<std::string_view, 14> kPhrases = {
      "unsupported",  "not supported",    "not allowed",       "only allowed",      "not permitted",
      "unrecognized", "not recognized",   "unknown name",      "unknown parameter", "unknown field",
      "extra inputs", "does not support", "cannot find field", "extra_forbidden",
  };
  const std::string lower = text::ascii_lower(message);
  for (std::string_view phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool is_parameter_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The parameter the message names first as a word ('max_tokens',
// "temperature", metadata.x, parallelToolCalls, ...).
std::optional<RefusedParameter> first_named_parameter(std::string_view message) {
  std::optional<RefusedParameter> found;
  std::size_t found_at = std::string_view::npos;
  for (const ParameterName& candidate : kParameterNames) {
    std::size_t at = 0;
    while ((at = message.find(candidate.name, at)) != std::string_view::npos && at < found_at) {
      const std::size_t end = at + candidate.name.size();
      if ((at == 0 || !is_parameter_name_char(message[at - 1])) &&
          (end == message.size() || !is_parameter_name_char(message[end]))) {
        found = candidate.parameter;
        found_at = at;
        break;
      }
      at = end;
    }
  }
  return found;
}

// One error as a service reports it: the member it names, if any, and
// what it says. `named_by_field` marks a pydantic entry whose "loc" named
// the member the service does not take.
struct ReportedError {
  std::optional<std::string> param;
  std::string message;
  bool named_by_field = false;
};

std::string refusal_string_member(const nlohmann::json& object, std::string_view key) {
  const std::string* text = json::string_member(object, key);
  return text ? *text : std::string();
}

// A pydantic detail entry: {"type":"extra_forbidden","loc":["body","metadata",…],"msg":…}.
void collect_detail_entry(const nlohmann::json& entry, std::vector<ReportedError>& out) {
  if (!json::is_object(entry)) return;
  ReportedError reported;
  reported.message = refusal_string_member(entry, "msg");
  const nlohmann::json* loc = json::find_member(entry, "loc");
  if (refusal_string_member(entry, "type") == "extra_forbidden" && loc != nullptr && json::is_array(*loc)) {
    // The member is the first name after "body" (or the first name at all).
    const std::vector<const nlohmann::json*> parts = json::elements_of(*loc);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string* part = json::string_of(*parts[i]);
      if (part == nullptr) continue;
      if (i == 0 && *part == "body" && parts.size() > 1) continue;
      reported.param = *part;
      reported.named_by_field = true;
      break;
    }
  }
  out.push_back(std::move(reported));
}

void collect_reported_errors(const nlohmann::json& value, std::vector<ReportedError>& out, int depth) {
  if (depth > 4) return;
  if (json::is_array(value)) {
    for (const nlohmann::json* item : json::elements_of(value))
      collect_reported_errors(*item, out, depth + 1);
    return;
  }
  if (!json::is_object(value)) return;
  if (const nlohmann::json* error = json::find_member(value, "error")) {
    if (const std::string* text = json::string_of(*error)) out.push_back({std::nullopt, *text});
    collect_reported_errors(*error, out, depth + 1);
  }
  const nlohmann::json* message = json::find_member(value, "message");
  const std::string* message_text = json::string_member(value, "message");
  const std::string* param = json::string_member(value, "param");
  if (message_text != nullptr || param != nullptr) {
    ReportedError reported;
    if (param != nullptr) reported.param = *param;
    reported.message = message_text ? *message_text : std::string();
    out.push_back(std::move(reported));
  }
  if (message != nullptr && json::is_object(*message)) collect_reported_errors(*message, out, depth + 1);
  if (const nlohmann::json* detail = json::find_member(value, "detail")) {
    if (const std::string* text = json::string_of(*detail)) out.push_back({std::nullopt, *text});
    for (const nlohmann::json* entry : json::elements_of(*detail)) collect_detail_entry(*entry, out);
  }
}

std::optional<RefusedParameter> refused_by(const ReportedError& reported) {
  if (reported.param) {
    if (const auto named = refused_member_named(*reported.param)) {
      if (reported.named_by_field) return named;
      // "max_tokens is too large: …" names the parameter for its value.
      if (*named == RefusedParameter::MaxTokens && !reported.message.empty() &&
          !says_refused(reported.message))
        return std::nullopt;
      return named;
    }
  }
  if (!says_refused(reported.message)) return std::nullopt;
  return first_named_parameter(reported.message);
}

}  // namespace

std::optional<RefusedParameter> refused_chat_parameter(int status, std::string_view body) {
  if (status != 400 && status != 413 && status != 422) return std::nullopt;
  const std::optional<json::Data> parsed = json::parse_data_if_valid(body);
  if (!parsed) return std::nullopt;
  std::vector<ReportedError> reported;
  collect_reported_errors(*parsed, reported, 0);
  for (const ReportedError& one : reported) {
    if (auto refused = refused_by(one)) return refused;
  }
  return std::nullopt;
}

}  // namespace kelvane::client
