#pragma once
// Output made of one JSON document per line (`kelvane jobs tail`).

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelvane::testing {

/// Each line of `out` parsed as JSON; throws on a line that is not.
inline std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace kelvane::testing
