#pragma once
// The result document of the tools the controller runs itself and of the
// calls its gates refuse or skip: the same document the tool executor makes
// ({"details", "ok", "summary", "tool"}, pretty, keys sorted at every
// level), so the model reads every tool's outcome the same way.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "tools/tool_result.hpp"

namespace kelvane::controller {

tools::ToolRunResult structured_success(std::string_view tool_name, std::string_view summary,
                                        nlohmann::json details);
tools::ToolRunResult structured_failure(std::string_view tool_name, std::string_view summary,
                                        nlohmann::json details);

/// The "details" value of a result document (null included), or nothing when
/// the text is not JSON or not an object with that key.
std::optional<nlohmann::json> parse_tool_details(std::string_view result_text);

}  // namespace kelvane::controller
