#include "session/store/event_log.hpp"

#include <system_error>

#include "error/error.hpp"
#include "fs/line_reader.hpp"
#include "log/log.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {
namespace {

constexpr std::string_view kLogTarget = "kelvane::session";
constexpr std::size_t kTitleMaxChars = 60;
constexpr std::string_view kTitleEllipsis = "\u2026";

void warn_skipped_line(std::string_view error, std::string_view line) {
  KLOG_EVENT(log::Level::Warn, kLogTarget, "skipping malformed session event", {"error", error},
             {"line", text::utf8_lossy(line)});
}

// The final component of a path as Rust's Path::file_name sees it: repeated
// and trailing separators and "." components add nothing, and a path ending
// in ".." has none.
std::string_view final_component(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  return last == ".." ? std::string_view{} : last;
}

}  // namespace

EventLogRead read_event_log(const std::filesystem::path& path) {
  EventLogRead out;
  std::error_code ec;
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found || ec) return out;

  auto reader = with_context([&] { return "open " + text::utf8_lossy(path.native()); },
                             [&] { return fs::LineReader(path); });
  while (const auto raw = reader.next_line()) {
    const std::string_view line = text::trim(*raw);
    if (line.empty()) continue;
    // Checked here, so that text that is not UTF-8 costs only its own line.
    if (!text::is_valid_utf8(line)) {
      ++out.skipped_lines;
      warn_skipped_line("stream did not contain valid UTF-8", line);
      continue;
    }
    EventReadResult read = read_session_event(line);
    if (read) {
      out.events.push_back(std::move(*read.event));
    } else {
      ++out.skipped_lines;
      warn_skipped_line(read.error, line);
    }
  }
  if (out.skipped_lines > 0) {
    KLOG_EVENT(log::Level::Warn, kLogTarget, "session event file contained malformed lines that were skipped",
               {"skipped", out.skipped_lines});
  }
  return out;
}

std::vector<SessionEvent> load_events(const std::filesystem::path& path) {
  return std::move(read_event_log(path).events);
}

std::string format_auto_title(const std::filesystem::path& cwd, std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.size() < message.size() && line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  std::string shown_line;
  if (text::char_count(line) > kTitleMaxChars) {
    shown_line = std::string(text::truncate_chars(line, kTitleMaxChars - 1));
    shown_line += kTitleEllipsis;
  } else {
    shown_line = std::string(line);
  }

  std::string_view dir = final_component(cwd.native());
  if (!text::is_valid_utf8(dir)) dir = {};
  dir = text::trim(dir);
  if (dir.empty()) dir = "workspace";

  std::string title(dir);
  title += ": ";
  title += shown_line;
  return title;
}

protocol::RemoteSessionEventPush push_record(const SessionEvent& event) {
  protocol::RemoteSessionEventPush push;
  push.kind = std::string(event.kind_name());
  push.at = time::format_rfc3339(event.timestamp(), time::UtcMark::PlusZero);
  try {
    push.payload = event.to_json_value();
  } catch (const std::exception&) {
    push.payload = nullptr;
  }
  return push;
}

std::vector<protocol::RemoteSessionEventPush> push_records(std::span<const SessionEvent> events) {
  std::vector<protocol::RemoteSessionEventPush> out;
  out.reserve(events.size());
  for (const auto& event : events) out.push_back(push_record(event));
  return out;
}

}  // namespace kelvane::session
