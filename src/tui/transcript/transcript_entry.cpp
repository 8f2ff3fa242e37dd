/*
 * Derives what the views show of a transcript entry from its title, body and trace. The title is
 * first classified into a kind; the kind then picks a row in a constant table for heading, badge
 * and colour, and picks the wording of the entry's one-line summary. Because the title is the only
 * key, builders of entries and the classification here have to agree on the exact strings. Entries
 * of a recursive scope get a depth prefix before their heading and summary.
 */
#include "tui/transcript/transcript_entry.hpp"

#include <fmt/core.h>

#include <array>
#include <cstddef>
#include <utility>

#include "text/unicode.hpp"
#include "text/words.hpp"
#include "theme/theme.hpp"

namespace kelvane::tui {

TranscriptEntry::TranscriptEntry() = default;
TranscriptEntry::TranscriptEntry(const TranscriptEntry&) = default;
// A `std::vector` of entries moves them when it grows only because this is noexcept; otherwise it
// would copy each entry's strings.
TranscriptEntry::TranscriptEntry(TranscriptEntry&&) noexcept = default;
TranscriptEntry& TranscriptEntry::operator=(const TranscriptEntry&) = default;
TranscriptEntry& TranscriptEntry::operator=(TranscriptEntry&&) noexcept = default;
TranscriptEntry::~TranscriptEntry() = default;
bool TranscriptEntry::operator==(const TranscriptEntry&) const = default;

namespace {

struct KindInfo {
  std::string_view heading;
  std::string_view badge;
  // The badge's fill; nothing for the plain style of other events.
  std::optional<theme::Role> fill;
};

// Indexed by the enumerator's value, so the rows must stand in the order of `NavigatorKind`. A new
// kind needs its row at the same position, or the later kinds show their neighbour's badge. Each
// label is padded to five characters to keep the rows aligned.
constexpr std::array<KindInfo, 15> kKindInfo{{
    {"User message", " YOU ", theme::Role::UserBadge},
    {"Assistant message", " AI  ", theme::Role::Success},
    {"Tool request", " ASK ", theme::Role::ToolBadge},
    {"Tool invocation", " TOOL", theme::Role::ToolBadge},
    {"Tool result", " DONE", theme::Role::ToolResultBadge},
    {"Timeline milestone", "QUEUE", theme::Role::Warning},
    {"Timeline milestone", "RUN  ", theme::Role::Accent},
    {"Timeline milestone", "TOOL ", theme::Role::Tooling},
    {"Timeline milestone", "FINAL", theme::Role::Success},
    {"Turn error", " ERR ", theme::Role::Error},
    {"Recursive call", "CHILD", theme::Role::Tooling},
    {"Context handle", " CTX ", theme::Role::ContextBadge},
    {"Configuration change", "CONF ", theme::Role::Muted},
    {"Approval event", "OK?  ", theme::Role::Warning},
    {"Event", "INFO ", std::nullopt},
}};

// There is no range check: `kind` must be one of the declared enumerators.
const KindInfo& kind_info(NavigatorKind kind) { return kKindInfo[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view navigator_kind_heading(NavigatorKind kind) { return kind_info(kind).heading; }

std::string_view navigator_kind_badge_label(NavigatorKind kind) { return kind_info(kind).badge; }

bool is_background_kind(NavigatorKind kind) {
  switch (kind) {
    case NavigatorKind::ToolInvocation:
    case NavigatorKind::RecursiveCall:
    case NavigatorKind::ContextHandle:
    case NavigatorKind::ConfigurationChange:
    case NavigatorKind::Approval:
    case NavigatorKind::Event:
      return true;
    // Tool requests and tool results land here too, so they keep rows of their own while the
    // invocations between them are folded.
    default:
      return false;
  }
}

// The tests run in this order and the first that holds decides; the early
// exits on lengths 3, 9 and 5 are part of the rule (a nine-byte title other
// than the two named is an event, whatever it begins with).
NavigatorKind navigator_kind_of_title(std::string_view title) {
  using K = NavigatorKind;
  switch (title.size()) {
    case 3:
      return title == "You" ? K::User : K::Event;
    case 9:
      if (title == "Assistant") return K::Assistant;
      // The bare prefix has exactly nine bytes and would never reach the `starts_with` test
      // further down.
      if (title == "Approval ") return K::Approval;
      return K::Event;
    default:
      break;
  }
  if (title == "Assistant tool request") return K::ToolRequest;
  if (title.starts_with("Tool invocation (")) return K::ToolInvocation;
  if (title.starts_with("Tool result (")) return K::ToolResult;
  if (title == "Turn stage: running") return K::StageRunning;
  if (title == "Turn stage: tooling") return K::StageTooling;
  if (title == "Turn stage: queued") return K::StageQueued;
  if (title == "Turn stage: finalizing") return K::StageFinalizing;
  if (title.size() == 5) return title == "Error" ? K::Error : K::Event;
  // The trailing blank belongs to the prefix: "Recursive call started" matches, "Recursive calls"
  // does not.
  if (title.starts_with("Recursive call ")) return K::RecursiveCall;
  if (title == "Context handle") return K::ContextHandle;
  if (title.starts_with("Approval ")) return K::Approval;
  // The ending covers "Interaction mode changed" and "Busy input mode changed" alike, so a further
  // mode needs no new test if its title ends the same way.
  if (title.ends_with("mode changed") || title == "Model changed") return K::ConfigurationChange;
  return K::Event;
}

TranscriptEntry plain_entry(std::string title, std::string body) {
  TranscriptEntry entry;
  entry.title = std::move(title);
  entry.body = std::move(body);
  return entry;
}

NavigatorKind TranscriptEntry::navigator_kind() const { return navigator_kind_of_title(title); }

bool TranscriptEntry::is_root() const {
  return !trace || !trace->recursive_depth || *trace->recursive_depth == 0;
}

std::string TranscriptEntry::depth_prefix() const {
  if (is_root()) return {};
  // `trace` and its depth are both set here, since `is_root()` returned false. Depth 2 with call
  // id "c7" gives "[d2 c7] "; without an id it is "[d2 recursive] ".
  return "[d" + std::to_string(*trace->recursive_depth) + " " +
         trace->recursive_call_id.value_or("recursive") + "] ";
}

std::string TranscriptEntry::heading() const { return depth_prefix() + title; }

std::string TranscriptEntry::navigator_summary() const {
  using K = NavigatorKind;
  std::string line = preview_line(body);
  std::string summary;
  switch (navigator_kind()) {
    case K::ToolRequest:
      // Recorded tool names win over the body, whose first line would name only the first call.
      if (!tool_names.empty()) {
        summary = fmt::format("requested {}", text::join(tool_names, ", "));
      } else {
        summary = line.empty() ? "tool request" : "requested " + line;
      }
      break;
    case K::ToolInvocation:
      summary = title;
      break;
    case K::ToolResult: {
      constexpr std::string_view kSummaryLabel = "Summary: ";
      // `tool_result_entry` opens each body with this label; in the list the badge already says it
      // is a result, so the label is cut off.
      summary = line.starts_with(kSummaryLabel) ? line.substr(kSummaryLabel.size()) : std::move(line);
      break;
    }
    case K::ConfigurationChange:
    case K::Approval:
    case K::Event:
      summary = line.empty() ? title : std::move(line);
      break;
    // User, assistant, stage, error, recursive call and context handle entries show their first
    // body line, which may be empty.
    default:
      summary = std::move(line);
      break;
  }
  std::string prefix = depth_prefix();
  if (prefix.empty()) return summary;
  // With nothing to follow it, the prefix loses its trailing blank: "[d1 recursive]".
  if (summary.empty()) return std::string(text::trim_end(prefix));
  return prefix + summary;
}

theme::Style TranscriptEntry::navigator_badge_style() const {
  const KindInfo& info = kind_info(navigator_kind());
  if (info.fill) return theme::badge_style(theme::role_color(*info.fill));
  theme::Style plain;
  plain.fg = theme::secondary_color();
  return plain;
}

std::string preview_line(std::string_view text) {
  // Without a line feed `find` returns `npos`, and `substr` then takes the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(text::trim(line));
}

std::optional<std::string> into_non_empty_string(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace kelvane::tui
