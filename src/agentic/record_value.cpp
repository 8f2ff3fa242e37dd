#include "agentic/record_value.hpp"

#include <cstddef>

#include "json/parse.hpp"

namespace kelvane::agentic {

nlohmann::json value_from_compact(std::string_view compact) {
  // The text is our own, so its depth is whatever the record nests.
  json::ParseOptions options;
  options.max_depth = static_cast<std::size_t>(-1);
  return json::to_nlohmann(json::parse(compact, options));
}

}  // namespace kelvane::agentic
