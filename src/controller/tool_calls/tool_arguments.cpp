#include "controller/tool_calls/tool_arguments.hpp"

#include <nlohmann/json.hpp>

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"

namespace kelvane::controller {

nlohmann::json parse_tool_arguments(std::string_view arguments_text) {
  try {
    return json::to_nlohmann(json::parse(arguments_text));
  } catch (const json::ReadError&) {
    return nlohmann::json(std::string(arguments_text));
  }
}

namespace detail {

json::Value buffered_arguments(const nlohmann::json& arguments) { return json::from_nlohmann(arguments); }

bool is_array(const nlohmann::json& arguments) { return arguments.is_array(); }

}  // namespace detail

}  // namespace kelvane::controller
