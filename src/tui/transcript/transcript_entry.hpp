#pragma once
// One item of the interface's transcript, and what every view derives from
// it. Nothing in an entry names its kind: the kind (and with it the heading,
// badge and summary) is derived from the title on every call, so the views
// never disagree with the entry and nothing derived is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/record/event_records.hpp"
#include "theme/style.hpp"

namespace kelvane::tui {

/// The fifteen navigator kinds, decided by the title alone.
enum class NavigatorKind : std::uint8_t {
  User,
  Assistant,
  ToolRequest,
  ToolInvocation,
  ToolResult,
  StageQueued,
  StageRunning,
  StageTooling,
  StageFinalizing,
  Error,
  RecursiveCall,
  ContextHandle,
  ConfigurationChange,
  Approval,
  Event,
};

/// The category shown for a kind in the detail views ("User message", ...).
std::string_view navigator_kind_heading(NavigatorKind kind);
/// The five-character badge text of a kind (" YOU ", "QUEUE", ...).
std::string_view navigator_kind_badge_label(NavigatorKind kind);
/// True for the kinds gathered into groups in the Events list (tool
/// invocations, recursive calls, context handles, configuration changes,
/// approval events, other events).
bool is_background_kind(NavigatorKind kind);

struct TranscriptEntry {
  std::string title;
  /// The full text; may be empty.
  std::string body;
  /// Context handles linked to the entry; empty for most entries.
  std::vector<std::string> handle_ids;
  /// Patch or diff text for the Diff tab; absent for most entries.
  std::optional<std::string> diff;
  /// Where the originating event sits in the recursive call tree; absent for
  /// entries that do not come from a traced event.
  std::optional<session::ExecutionTrace> trace;
  /// The tools a tool request asks for, one per call in order; empty for
  /// other entries.
  std::vector<std::string> tool_names;

  // Built, copied and destroyed in one place rather than in every file that
  // holds entries.
  TranscriptEntry();
  TranscriptEntry(const TranscriptEntry&);
  TranscriptEntry(TranscriptEntry&&) noexcept;
  TranscriptEntry& operator=(const TranscriptEntry&);
  TranscriptEntry& operator=(TranscriptEntry&&) noexcept;
  ~TranscriptEntry();

  NavigatorKind navigator_kind() const;
  /// False when the trace places the entry in a recursive scope (depth > 0).
  bool is_root() const;
  /// "[d{depth} {call id or recursive}] " for an entry of a recursive scope,
  /// else empty.
  std::string depth_prefix() const;
  /// The depth prefix followed by the title.
  std::string heading() const;
  /// The one-line text of the entry's row in the Events list.
  std::string navigator_summary() const;
  /// The style of the entry's badge in the active theme.
  theme::Style navigator_badge_style() const;

  bool operator==(const TranscriptEntry&) const;
};

/// An entry without further fields.
TranscriptEntry plain_entry(std::string title, std::string body);

/// The kind of an entry with this title.
NavigatorKind navigator_kind_of_title(std::string_view title);

/// The first line of `text` (a carriage return before its line feed
/// dropped), trimmed of white space at both ends.
std::string preview_line(std::string_view text);

/// `text` trimmed of white space at both ends, or nothing when nothing is
/// left.
std::optional<std::string> into_non_empty_string(std::string_view text);

}  // namespace kelvane::tui
