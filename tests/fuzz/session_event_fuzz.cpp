// Feeds arbitrary bytes to the event reader as one line of "events.jsonl".
// Whatever reads must write back and read again to the same event.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/record/session_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto first = kelvane::session::read_session_event(line);
  if (!first) return 0;
  std::string text;
  try {
    text = first.event->to_json_text();
  } catch (...) {
    return 0;  // a path that is not valid UTF-8 cannot be written
  }
  const auto again = kelvane::session::read_session_event(text);
  if (!again || !(*again.event == *first.event) || again.event->to_json_text() != text) std::abort();
  return 0;
}
