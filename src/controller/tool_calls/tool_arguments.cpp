/*
 * Turns argument text into a JSON value and backs the header's templates with two plain functions.
 */
#include "controller/tool_calls/tool_arguments.hpp"

#include <optional>
#include <string>
#include <utility>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"

namespace kelvane::controller {

json::Data parse_tool_arguments(std::string_view arguments_text) {
  std::optional<json::Value> parsed = json::parse_if_valid(arguments_text);
  // Unparsable text is no error here: `ls -la` becomes the JSON string "ls -la", and whoever reads
  // it as a record decides.
  if (!parsed) return json::to_data(json::Value(std::string(arguments_text)));
  return json::to_data(std::move(*parsed));
}

namespace detail {

json::Value buffered_arguments(const nlohmann::json& arguments) { return json::from_nlohmann(arguments); }

bool is_array(const nlohmann::json& arguments) { return json::is_array(arguments); }

}  // namespace detail

}  // namespace kelvane::controller
