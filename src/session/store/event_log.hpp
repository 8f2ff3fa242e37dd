#pragma once
// A session's event log "events.jsonl": one event per line, its compact JSON
// object followed by a line feed, appended to at the end and replaced whole
// only by compaction. Reading tolerates damage: a line ends at a line feed
// (a carriage return before it is dropped), the last line needs none, blank
// lines are allowed anywhere, and a line that is not an event (a fragment
// left by a writer that died mid-line, text that is not UTF-8, an unknown
// kind) is skipped with a warning, never failing the whole log.
//
// Also the pieces every append uses: the session title made from the first
// user message, and the records that carry events to the hosted service.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::protocol {
struct RemoteSessionEventPush;
}

namespace kelvane::session {

// Declared only: most users of the log pass events on, and those that look
// into one include its header.
struct SessionEvent;

/// The target of the session store's log events.
inline constexpr std::string_view kSessionLogTarget = "kelvane::session";

/// What reading a log found.
struct EventLogRead {
  /// The events, in file order.
  std::vector<SessionEvent> events;
  /// Non-blank lines that were not events.
  std::size_t skipped_lines = 0;
};

/// Reads the log at `path`. Nothing there (or a path whose status cannot be
/// read) reads as no events, silently. Each skipped line logs the WARN
/// "skipping malformed session event" (fields error, line), and when any was
/// skipped a last WARN "session event file contained malformed lines that
/// were skipped" (field skipped) follows. Throws "open {path}" over the
/// system error when the file cannot be opened, and the system error of a
/// failed read.
EventLogRead read_event_log(const std::filesystem::path& path);

/// As `read_event_log`, handing each event to `take`, in file order, as it
/// is read instead of keeping them all (warnings and failures the same);
/// returns the number of lines skipped.
std::size_t for_each_logged_event(const std::filesystem::path& path,
                                  const std::function<void(SessionEvent&&)>& take);

/// The events of `read_event_log(path)`.
std::vector<SessionEvent> load_events(const std::filesystem::path& path);

/// The most events the log at `path` can hold: its lines, counted in small
/// pieces without reading an event, so a check of the count never holds a
/// log's text. Nothing there counts 0; a file that cannot be read counts as
/// holding any number.
std::size_t count_log_lines(const std::filesystem::path& path);

/// What tells one state of a log file from another: the file (device and
/// inode: compaction replaces it), its size (appends grow it) and its
/// modification time. Two equal stamps taken under the log's write lock or
/// around a read mean the same content.
struct LogFileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const LogFileStamp&) const = default;
};

/// The stamp of the log at `path`; nothing when it is not a regular file or
/// its status cannot be read.
std::optional<LogFileStamp> log_file_stamp(const std::filesystem::path& path);

/// The events of the log at `path` with the stamp of the file they were
/// read from; no stamp when the file changed during the read (or has none).
struct StampedEvents {
  std::vector<SessionEvent> events;
  std::optional<LogFileStamp> stamp;
};
StampedEvents load_stamped_events(const std::filesystem::path& path);

/// "{directory name}: {first line}": the final component of `cwd`, trimmed
/// ("workspace" when there is none, it is "..", not UTF-8 or blank), and the
/// first line of `message` (a carriage return before its line feed
/// dropped), trimmed and cut to 59 characters and "…" when longer than 60.
std::string format_auto_title(const std::filesystem::path& cwd, std::string_view message);

/// One event as pushed to the hosted service: its kind, its time as RFC 3339
/// with "+00:00", and the whole event as a JSON value (null when it cannot
/// be converted).
protocol::RemoteSessionEventPush push_record(const SessionEvent& event);
std::vector<protocol::RemoteSessionEventPush> push_records(std::span<const SessionEvent> events);

}  // namespace kelvane::session
