#pragma once
// What the detail view of one transcript entry shows beyond its badge and
// summary: the body section (with readable forms of list_files, search and
// bash results), its heading, and the context of where the entry sits in the
// recursive call tree. `compact` is set for the panes of the main layout,
// which show at most 20 paths or matches; the expanded view shows all.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/transcript/transcript_entry.hpp"
#include "tui/view/pane_content.hpp"

namespace kelvane::tui {

/// The lines shown of a long command output: `compact` bounds them for a
/// pane.
using OutputPreview = std::function<std::vector<std::string>(std::string_view text, bool compact)>;

/// The body section's text, or nothing when the body is blank or only
/// repeats `summary` (the entry's one-line summary, as shown above it).
/// `preview` gives the lines shown of a bash result's stdout and stderr.
std::optional<std::string> entry_detail_body_text(const TranscriptEntry& entry, std::string_view summary,
                                                  bool compact, const OutputPreview& preview);

/// As above, with the output preview of the panes (`format_output_preview`).
std::optional<std::string> entry_detail_body_text(const TranscriptEntry& entry, std::string_view summary,
                                                  bool compact);

/// The whole detail view of `entry`: its badge line, then the Summary, body
/// and Context sections, each after an empty line and only when it has
/// something to show.
std::vector<StyledLine> entry_detail_lines(const TranscriptEntry& entry, bool compact);

/// The heading of the body section of an entry titled `title`.
std::string_view entry_detail_body_section_label(std::string_view title);

/// One line of the Context section: a label and its value.
struct ContextField {
  std::string label;
  std::string value;
  bool operator==(const ContextField&) const = default;
};

/// The Context section's lines in order, an empty line standing as nothing:
/// the trace's call tree, depth, call and parent call, then the linked
/// handles (after an empty line when trace lines precede them). None for an
/// entry without trace and handles.
std::vector<std::optional<ContextField>> entry_context_fields(const TranscriptEntry& entry);

/// The Context section's lines: each field as a metadata line, nothing as
/// an empty line.
std::vector<StyledLine> entry_context_lines(const TranscriptEntry& entry);

}  // namespace kelvane::tui
