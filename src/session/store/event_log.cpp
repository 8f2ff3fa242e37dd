#include "session/store/event_log.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "error/error.hpp"
#include "fs/file_status.hpp"
#include "fs/input_file.hpp"
#include "fs/line_reader.hpp"
#include "json/nlohmann_bridge.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "protocol/remote_session.hpp"
#include "session/record/session_event.hpp"
#include "task/task.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {
namespace {

constexpr std::size_t kTitleMaxChars = 60;
constexpr std::string_view kTitleEllipsis = "\u2026";
// Logs from this size on are parsed on several threads, in batches of
// about `kBatchBytes` of lines.
constexpr std::uintmax_t kParallelLogBytes = 4 << 20;
constexpr std::size_t kBatchBytes = 1 << 20;
// Room for the line that takes a batch past `kBatchBytes`, most of the time.
constexpr std::size_t kBatchSlack = 64 << 10;
constexpr std::size_t kMaxWorkers = 4;

void warn_skipped_line(std::string_view error, std::string_view line) {
  KLOG_EVENT(log::Level::Warn, kSessionLogTarget, "skipping malformed session event", {"error", error},
             {"line", text::utf8_lossy(line)});
}

// The final component of a path: repeated and trailing separators and "."
// components add nothing, and a path ending in ".." has none (so "a/b/."
// ends in "b", "a/.." in nothing).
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

// Lines of the log gathered for parsing: their bytes back to back. (A byte
// vector rather than a string: a batch only moves as a whole, and the
// string's short form led GCC to a false out-of-bounds warning on the move.)
struct LineBatch {
  std::vector<char> text;
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // offset and length in `text`

  void add(std::string_view line) {
    lines.emplace_back(text.size(), line.size());
    text.insert(text.end(), line.begin(), line.end());
  }
};

struct ParsedBatch {
  std::vector<SessionEvent> events;
  /// The reader's error and the line, for each line that was not an event.
  std::vector<std::pair<std::string, std::string>> skipped;
};

ParsedBatch parse_batch(const LineBatch& batch) {
  ParsedBatch out;
  out.events.reserve(batch.lines.size());
  for (const auto& [offset, length] : batch.lines) {
    const std::string_view line(batch.text.data() + offset, length);
    EventReadResult read = read_session_event(line);
    if (read) {
      out.events.push_back(std::move(*read.event));
    } else {
      out.skipped.emplace_back(std::move(read.error), std::string(line));
    }
  }
  return out;
}

// Hands a parsed batch's events on, warning of its skipped lines; returns
// how many were skipped.
std::size_t hand_on(ParsedBatch&& parsed, const std::function<void(SessionEvent&&)>& take) {
  for (SessionEvent& event : parsed.events) take(std::move(event));
  for (const auto& [error, line] : parsed.skipped) warn_skipped_line(error, line);
  return parsed.skipped.size();
}

}  // namespace

std::size_t for_each_logged_event(const std::filesystem::path& path,
                                  const std::function<void(SessionEvent&&)>& take) {
  std::error_code ec;
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found || ec) return 0;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) size = 0;  // not a regular file: reading it fails below

  auto reader = with_context([&] { return "open " + text::utf8_lossy(path.native()); },
                             [&] { return fs::LineReader(path); });
  // A large log is parsed in batches of lines on several threads, one wave
  // of batches while the next is read; the events and the warnings still
  // come out in file order.
  const std::size_t workers =
      size >= kParallelLogBytes ? std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers)
                                : 1;
  std::size_t skipped = 0;
  std::vector<LineBatch> wave;
  std::vector<LineBatch> parsing;  // the wave the helpers work on
  std::vector<task::JoinHandle<ParsedBatch>> helpers;
  const auto finish_parsing = [&] {
    for (auto& helper : helpers) skipped += hand_on(helper.join(), take);
    helpers.clear();
    parsing.clear();
  };
  const auto start_parsing = [&] {
    finish_parsing();
    parsing = std::move(wave);
    wave.clear();
    for (const LineBatch& batch : parsing) {
      helpers.push_back(task::spawn([&batch] { return parse_batch(batch); }));
    }
  };
  // Each batch has room for its lines from the start: growing it line by
  // line would copy its text over and over.
  const auto new_batch = [&] {
    LineBatch fresh;
    fresh.text.reserve(workers > 1 ? kBatchBytes + kBatchSlack : static_cast<std::size_t>(size));
    return fresh;
  };
  LineBatch batch = new_batch();
  while (const auto raw = reader.next_line()) {
    const std::string_view line = text::trim(*raw);
    if (line.empty()) continue;
    batch.add(line);
    if (batch.text.size() >= kBatchBytes && workers > 1) {
      wave.push_back(std::move(batch));
      batch = new_batch();
      if (wave.size() == workers) start_parsing();
    }
  }
  finish_parsing();
  for (const LineBatch& rest : wave) skipped += hand_on(parse_batch(rest), take);
  skipped += hand_on(parse_batch(batch), take);
  if (skipped > 0) {
    KLOG_EVENT(log::Level::Warn, kSessionLogTarget,
               "session event file contained malformed lines that were skipped", {"skipped", skipped});
  }
  return skipped;
}

EventLogRead read_event_log(const std::filesystem::path& path) {
  EventLogRead out;
  out.skipped_lines =
      for_each_logged_event(path, [&](SessionEvent&& event) { out.events.push_back(std::move(event)); });
  return out;
}

std::size_t count_log_lines(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return 0;
  try {
    fs::InputFile file = fs::InputFile::open(path);
    std::string piece(std::size_t{1} << 16, '\0');
    std::size_t lines = 0;
    char last = '\n';
    for (std::size_t got; (got = file.read(piece.data(), piece.size())) > 0;) {
      lines += static_cast<std::size_t>(std::count(piece.data(), piece.data() + got, '\n'));
      last = piece[got - 1];
    }
    return last == '\n' ? lines : lines + 1;
  } catch (const std::exception&) {
    log::best_effort_failed(kSessionLogTarget, "count event log lines");
    return SIZE_MAX;
  }
}

std::vector<SessionEvent> load_events(const std::filesystem::path& path) {
  return std::move(read_event_log(path).events);
}

std::optional<LogFileStamp> log_file_stamp(const std::filesystem::path& path) {
  const std::optional<fs::FileStamp> found = fs::regular_file_stamp(path);
  if (!found) return std::nullopt;
  return LogFileStamp{
      .device = found->device, .inode = found->inode, .size = found->size, .modified_ns = found->modified_ns};
}

StampedEvents load_stamped_events(const std::filesystem::path& path) {
  StampedEvents out;
  const std::optional<LogFileStamp> before = log_file_stamp(path);
  out.events = load_events(path);
  if (before && log_file_stamp(path) == before) out.stamp = before;
  return out;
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
    push.payload = json::parse_data(event.to_json_text());
  } catch (const std::exception&) {
    log::best_effort_failed(kSessionLogTarget, "encode event for the hosted service");
    push.payload = json::Data();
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
