#include "tools/tool_result.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "text/unicode.hpp"

namespace kelvane::tools {
namespace {

ToolRunResult make_result(bool ok, std::string_view tool_name, std::string_view summary,
                          nlohmann::json details) {
  nlohmann::json object = nlohmann::json::object();
  object["ok"] = ok;
  object["tool"] = std::string(tool_name);
  object["summary"] = std::string(summary);
  object["details"] = std::move(details);
  return ToolRunResult{ok, std::string(summary), pretty_json(object)};
}

}  // namespace

std::string pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

ToolRunResult success_result(std::string_view tool_name, std::string_view summary, nlohmann::json details) {
  return make_result(true, tool_name, summary, std::move(details));
}

ToolRunResult failure_result(std::string_view tool_name, std::string_view summary, nlohmann::json details) {
  return make_result(false, tool_name, summary, std::move(details));
}

TruncatedText truncate_utf8(std::string_view text, std::uint64_t max_bytes) {
  TruncatedText out;
  out.original_bytes = text.size();
  if (text.size() <= max_bytes) {
    out.text = std::string(text);
    return out;
  }
  auto cut = static_cast<std::size_t>(max_bytes);
  while (cut > 0 && text::is_utf8_continuation(text[cut])) --cut;
  out.text.reserve(cut + kTruncationMarker.size());
  out.text.append(text.substr(0, cut));
  out.text.append(kTruncationMarker);
  out.truncated = true;
  return out;
}

}  // namespace kelvane::tools
