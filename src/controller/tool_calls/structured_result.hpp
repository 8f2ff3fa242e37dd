#pragma once
// The result document of the tools the controller runs itself and of the
// calls its gates refuse or skip: the same document the tool executor makes
// ({"details", "ok", "summary", "tool"}, pretty, keys sorted at every
// level), so the model reads every tool's outcome the same way.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "json/data.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::controller {

tools::ToolRunResult structured_success(std::string_view tool_name, std::string_view summary,
                                        tools::Details details);
tools::ToolRunResult structured_failure(std::string_view tool_name, std::string_view summary,
                                        tools::Details details);

/// The "details" value of a result document (null included), or nothing when
/// the text is not JSON or not an object with that key.
std::optional<kelvane::json::Data> tool_details(std::string_view result_text);
/// `tool_details` as the library's value. A template, so that only a file
/// that reads the value makes the library's code for it.
template <class Json = nlohmann::json>
std::optional<Json> parse_tool_details(std::string_view result_text) {
  std::optional<kelvane::json::Data> details = tool_details(result_text);
  if (!details) return std::nullopt;
  return std::move(static_cast<Json&>(**details));
}
/// As `parse_tool_details`, an empty object in place of nothing.
kelvane::json::Data tool_details_or_empty(std::string_view result_text);

/// Marks an error of one of the controller's own tools that lies in the
/// call itself: arguments that do not read, a value the tool cannot use, a
/// context handle that cannot be loaded, a source that cannot be read. The
/// model is told, as the call's failed result, and the turn goes on. An
/// error without it (the session log, the state database, the context
/// store) ends the scope.
struct RefusedToolCall : ErrorMarker {};

/// `message` as an error carrying `RefusedToolCall`.
Error refused_tool_call(std::string message);

/// The failed result the model reads for a refused call: the error's
/// outermost message as the summary, and its whole chain of messages under
/// "error" in the details.
tools::ToolRunResult refused_tool_call_result(std::string_view tool_name, const Error& error);

}  // namespace kelvane::controller
