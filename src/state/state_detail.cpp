#include "state/state_detail.hpp"

#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "state/local_state.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::state {

std::string now_text() { return format_datetime(time::now_utc()); }

std::string display_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

std::string cut_with_marker(std::string_view text, std::size_t limit, std::string_view marker) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text::truncate_bytes_at_char_boundary(text, limit));
  out += marker;
  return out;
}

nlohmann::json parse_stored_json(std::string_view text) {
  try {
    return json::to_nlohmann(json::parse(text));
  } catch (const Error& e) {
    throw Error(e.full_text()).context("invalid stored JSON");
  }
}

}  // namespace kelvane::state
