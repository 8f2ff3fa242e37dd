#pragma once
// What a pane shows: a title over styled lines, and the small builders the
// content producers assemble those lines from. The builders read only their
// arguments and the active theme; the drawing code turns the lines into
// cells. Also the "Assistant (draft)" content of the running turn, which
// the transcript pane and the Inspector both show.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "theme/style.hpp"

namespace kelvane::tui {

class TuiState;

/// A piece of text in one style; what the style leaves unset is the
/// widget's.
struct StyledSpan {
  std::string text;
  theme::Style style;

  friend bool operator==(const StyledSpan&, const StyledSpan&) = default;
};

/// One line of styled pieces; an empty line has no spans.
using StyledLine = std::vector<StyledSpan>;

/// A pane's title and its lines, top to bottom; never without a line, so
/// the drawing code need not handle an empty pane.
struct PaneContent {
  PaneContent(std::string title, std::vector<StyledLine> lines);

  std::string title;
  std::vector<StyledLine> lines;
};

/// Tool output kept in a compact preview.
inline constexpr std::size_t kOutputPreviewLines = 40;

/// The lines of `text` split at line feeds, a carriage return before a line
/// feed dropped; a final line feed starts no further line, so the empty
/// text has none.
std::vector<std::string_view> text_lines(std::string_view text);

/// "{label}: " in the accent colour, bold, then the value unstyled.
StyledLine metadata_line(std::string_view label, std::string value);
/// The five-character badge, a blank, then the text in bold.
StyledLine detail_badge_line(std::string_view badge, const theme::Style& badge_style, std::string_view text);
/// The text with ASCII letters upper-cased, in the secondary colour, bold
/// and dim.
StyledLine section_heading_line(std::string_view text);
/// One span of `line`; with `diff_styling`, coloured by what the line of a
/// unified diff starts with (hunk and file headers, removed and added lines,
/// git's header lines).
StyledLine styled_line_from_text(std::string_view line, bool diff_styling);
/// Every line of `text` as by `styled_line_from_text`; one empty line for
/// the empty text.
std::vector<StyledLine> styled_lines_from_text(std::string_view text, bool diff_styling);
/// The lines of a tool output; `compact` keeps the first 40 and says how
/// many more the full view holds.
std::vector<std::string> format_output_preview(std::string_view text, bool compact);

/// All of the draft, for `draft_pane_content`.
inline constexpr std::size_t kWholeDraft = static_cast<std::size_t>(-1);

/// What the running turn is doing now, titled "Assistant (draft)"; retry
/// countdowns are measured at `now`. With `draft_lines`, the rows of a box
/// that follows the draft's end: a draft too long for it is taken as its
/// newest lines only, from a line that moves by half the box at a time, so
/// that such a box costs what it holds, not what the draft has grown to,
/// and its rows move only now and then.
PaneContent draft_pane_content(const TuiState& state);
PaneContent draft_pane_content(const TuiState& state, std::chrono::steady_clock::time_point now,
                               std::size_t draft_lines = kWholeDraft);

/// `draft_pane_content` in two parts: the lines over the draft's text, then
/// the text whose lines (`styled_lines_from_text`, unstyled) follow them,
/// empty when there is none. A pane that draws the text as it grows wraps
/// it apart, keeping its wrapped rows from frame to frame.
struct DraftPaneParts {
  std::string title;
  std::vector<StyledLine> head;
  std::string_view text;
};
DraftPaneParts draft_pane_parts(const TuiState& state, std::chrono::steady_clock::time_point now,
                                std::size_t draft_lines = kWholeDraft);
/// What the running turn is busy with: "awaiting approval", "running
/// tool", ... "idle".
std::string_view phase_label(const TuiState& state);

}  // namespace kelvane::tui
