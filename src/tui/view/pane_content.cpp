/*
 * Turns the running turn's state and plain text into the styled lines a pane draws.
 * `draft_pane_parts` gathers the status lines, a sentence of explanation and a view of the draft
 * text; `draft_pane_content` flattens those parts into one list, splitting the text with
 * `text_lines`. Nothing is kept between calls, so the cost of a call depends on how much of the
 * draft it takes. The view in `DraftPaneParts` points into the state's own draft text and must not
 * be used after that string changes. The phase label and the explanation test the turn's fields in
 * the same order; change both together, or they will describe different things.
 */
#include "tui/view/pane_content.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

#include "text/unicode.hpp"
#include "text/words.hpp"
#include "theme/theme.hpp"
#include "tui/state.hpp"
#include "tui/turn/runtime_events.hpp"
#include "tui/view/live_progress.hpp"

namespace kelvane::tui {

namespace {

theme::Style foreground(theme::Rgb colour, bool bold = false) {
  theme::Style style;
  style.fg = colour;
  style.bold = bold;
  return style;
}

// The first matching prefix wins, so the file headers must be tested before the single signs: `+++
// b/x` would otherwise be coloured as an added line. The blank in the header prefixes matters too:
// an added line holding `++i` arrives as `+++i` and falls through to the added colour.
theme::Style diff_line_style(std::string_view line) {
  if (line.starts_with("@@")) return foreground(theme::accent_color(), true);
  if (line.starts_with("+++ ") || line.starts_with("--- ")) return foreground(theme::warning_color(), true);
  if (line.starts_with('-')) return foreground(theme::diff_remove_color());
  if (line.starts_with('+')) return foreground(theme::diff_add_color());
  if (line.starts_with("diff --git") || line.starts_with("index ")) return theme::subtle_text_style();
  return {};
}

std::string joined_names(const std::vector<std::string>& names) { return text::join(names, ", "); }

// One sentence for the most pressing thing the turn is doing, or nothing when the metadata lines
// already say enough. Several of the fields may be set at once, so the order of the tests decides
// which one is explained.
std::optional<std::string> draft_explanation(const TuiState& state,
                                             std::chrono::steady_clock::time_point now) {
  if (state.approvals.pending) {
    return fmt::format(
        "Kelvane is paused on an approval request for `{}`. Approve or deny it to continue the turn.",
        state.approvals.pending->request.tool_name);
  }
  if (state.turn.active_tool) {
    return fmt::format(
        "Kelvane is running `{}` now. The assistant will continue after the tool result is recorded.",
        *state.turn.active_tool);
  }
  if (!state.turn.pending_tool_names.empty()) {
    return fmt::format(
        "The model selected {}. Kelvane is finishing the tool-call payload and will execute it next.",
        joined_names(state.turn.pending_tool_names));
  }
  if (state.turn.active_child)
    return fmt::format("A recursive child call is active{}.", fmt::format(" ({})", *state.turn.active_child));
  // Live progress ends the search even when its summary is empty: the pane then has no
  // explanation, and the sentences below about an idle or streaming turn are not considered.
  if (state.turn.live_progress) {
    std::string summary = live_progress_summary(*state.turn.live_progress, now);
    if (summary.empty()) return std::nullopt;
    return summary;
  }
  if (!state.turn.active) return "No live assistant activity.";
  if (has_visible_draft_text(state.turn.draft_text)) return "Receiving assistant text.";
  // An active turn without visible text gets no sentence, and the caller then leaves out the blank
  // line before it as well.
  return std::nullopt;
}

void append_progress_lines(std::vector<StyledLine>& lines, const LiveProgressState& progress,
                           std::chrono::steady_clock::time_point now) {
  const auto add_present = [&](std::string_view label, const std::optional<std::string>& value) {
    if (value) lines.push_back(metadata_line(label, *value));
  };
  add_present("Request", progress.request_id);
  add_present("Scheduler status", progress.status);
  add_present("Milestone", progress.milestone);
  add_present("Queue", progress.queue_summary);
  // Attempt 2 with a limit of 3 reads `2 / 3`, and plain `2` without a limit. The retry count
  // stands in only when the attempt is unknown, so the two are not shown together.
  if (progress.attempt) {
    lines.push_back(metadata_line(
        "Attempt", progress.max_retries ? fmt::format("{} / {}", *progress.attempt, *progress.max_retries)
                                        : std::to_string(*progress.attempt)));
  } else if (progress.retry_count) {
    lines.push_back(metadata_line("Retry count", std::to_string(*progress.retry_count)));
  }
  if (auto left = retry_time_left(progress, now))
    lines.push_back(metadata_line("Next retry in", std::move(*left)));
}

// The end of `text` that holds its last `count` lines, as `text_lines`
// splits them; found from the end, so it costs what it keeps.
std::string_view last_lines(std::string_view text, std::size_t count) {
  // For "a\nb\nc\n" and a count of 2, the final line feed is skipped, the walk back passes the one
  // before `c` and stops after the one before `b`, giving "b\nc\n". The result keeps the final
  // line feed.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;  // a final line feed starts no line
  std::size_t start = end;
  // `count` must be at least 1: `found` is raised before it is compared, so 0 would never match
  // and the whole text would come back. A count beyond the lines there are also gives the whole
  // text.
  for (std::size_t found = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++found == count) break;
  }
  return text.substr(start);
}

// The lines of a long draft that a box of `rows` rows following its end
// shows: none (the whole content) while the draft and the `above` lines
// over it fit; else the draft's lines from a line whose number is a
// multiple of half the box, so that the box moves by half a box at a time
// instead of by every new line (each move rewrites every row of it), and
// always holds the newest line.
std::optional<std::string_view> draft_window(std::string_view draft, std::size_t rows, std::size_t above) {
  if (rows == kWholeDraft || rows == 0) return std::nullopt;
  // The final line feed is left out of the count, as `text_lines` starts no line after it; both
  // must agree for the window to begin at the right line.
  const std::string_view body = draft.ends_with('\n') ? draft.substr(0, draft.size() - 1) : draft;
  const auto total = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  if (total + above <= rows) return std::nullopt;
  const std::size_t step = std::max<std::size_t>(1, rows / 2);
  const std::size_t first = total > rows ? (total - rows + step - 1) / step * step : 0;
  return last_lines(draft, total - first);
}

// The empty line put in first sets the block apart from the metadata above it.
void append_text_block(std::vector<StyledLine>& lines, std::vector<StyledLine> block) {
  lines.emplace_back();
  lines.insert(lines.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
}

}  // namespace

// Live progress is tested before `active`, so a turn that has progress to report is not called
// idle.
std::string_view phase_label(const TuiState& state) {
  const RunningTurn& turn = state.turn;
  if (state.approvals.pending) return "awaiting approval";
  if (turn.active_tool) return "running tool";
  if (!turn.pending_tool_names.empty()) return "preparing tool request";
  if (turn.active_child) return "running recursive child";
  if (turn.live_progress)
    return turn.live_progress->is_waiting_for_capacity() ? "waiting for capacity" : "receiving progress";
  if (!turn.active) return "idle";
  return has_visible_draft_text(turn.draft_text) ? "streaming answer" : "waiting for model output";
}

PaneContent draft_pane_content(const TuiState& state) {
  return draft_pane_content(state, std::chrono::steady_clock::now());
}

PaneContent draft_pane_content(const TuiState& state, std::chrono::steady_clock::time_point now,
                               std::size_t draft_lines) {
  DraftPaneParts parts = draft_pane_parts(state, now, draft_lines);
  if (!parts.text.empty()) {
    // Each line is copied into its span, so the content returned no longer depends on the state's
    // draft text.
    for (StyledLine& line : styled_lines_from_text(parts.text, false)) parts.head.push_back(std::move(line));
  }
  return PaneContent(std::move(parts.title), std::move(parts.head));
}

DraftPaneParts draft_pane_parts(const TuiState& state, std::chrono::steady_clock::time_point now,
                                std::size_t draft_lines) {
  const RunningTurn& turn = state.turn;
  std::vector<StyledLine> lines;
  lines.push_back(metadata_line("Status", state.status));
  lines.push_back(metadata_line("Stage", std::string(turn_stage_label(turn.stage))));
  lines.push_back(metadata_line("Phase", std::string(phase_label(state))));
  if (turn.model_pass) lines.push_back(metadata_line("Model pass", std::to_string(*turn.model_pass)));
  if (turn.live_progress) append_progress_lines(lines, *turn.live_progress, now);
  // At most one of these three lines appears, the approval before the tool. The child's line below
  // is independent and may stand beside any of them.
  if (state.approvals.pending) {
    lines.push_back(metadata_line("Approval", state.approvals.pending->request.tool_name));
  } else if (turn.active_tool) {
    lines.push_back(metadata_line("Running tool", *turn.active_tool));
  } else if (!turn.pending_tool_names.empty()) {
    lines.push_back(metadata_line("Pending tool", joined_names(turn.pending_tool_names)));
  }
  if (turn.active_child) lines.push_back(metadata_line("Recursive child", *turn.active_child));
  if (const auto explanation = draft_explanation(state, now)) {
    append_text_block(lines, styled_lines_from_text(*explanation, false));
  }
  if (!has_visible_draft_text(turn.draft_text)) return {"Assistant (draft)", std::move(lines), {}};
  // The 2 counts the blank line and the "Live output" line added below, so the fit is judged
  // against the full content. When a window is taken, the head is returned empty and the draft's
  // newest lines have the box to themselves.
  if (const auto window = draft_window(turn.draft_text, draft_lines, lines.size() + 2)) {
    return {"Assistant (draft)", {}, *window};
  }
  lines.emplace_back();
  lines.push_back(metadata_line("Live output", "assistant text"));
  return {"Assistant (draft)", std::move(lines), turn.draft_text};
}

PaneContent::PaneContent(std::string title_text, std::vector<StyledLine> content_lines)
    : title(std::move(title_text)), lines(std::move(content_lines)) {
  // The parameter is named `content_lines` so that `lines` here is the member; the parameter has
  // already been moved from.
  if (lines.empty()) lines.emplace_back();
}

// The views point into `text`, which must outlive them.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a carriage return that stands before a line feed is dropped; "a\r\nb\r" gives "a" and
    // "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

StyledLine metadata_line(std::string_view label, std::string value) {
  return {{fmt::format("{}: ", label), foreground(theme::accent_color(), true)}, {std::move(value), {}}};
}

StyledLine detail_badge_line(std::string_view badge, const theme::Style& badge_style, std::string_view text) {
  theme::Style bold;
  bold.bold = true;
  return {{std::string(badge), badge_style}, {" ", {}}, {std::string(text), bold}};
}

StyledLine section_heading_line(std::string_view text) {
  std::string upper(text);
  // Bytes outside a to z are left alone, so multi-byte UTF-8 characters pass through unchanged,
  // whatever the locale.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  theme::Style style = foreground(theme::secondary_color(), true);
  style.dim = true;
  return {{std::move(upper), style}};
}

StyledLine styled_line_from_text(std::string_view line, bool diff_styling) {
  return {{std::string(line), diff_styling ? diff_line_style(line) : theme::Style{}}};
}

std::vector<StyledLine> styled_lines_from_text(std::string_view text, bool diff_styling) {
  std::vector<StyledLine> lines;
  for (std::string_view line : text_lines(text)) lines.push_back(styled_line_from_text(line, diff_styling));
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::vector<std::string> format_output_preview(std::string_view text, bool compact) {
  const std::vector<std::string_view> all = text_lines(text);
  if (all.empty()) return {std::string()};
  // The note comes on top of the kept lines: 41 lines in compact form give 40, an empty line and
  // "... 1 more line hidden", while exactly 40 are returned without a note.
  const std::size_t kept = compact ? std::min(all.size(), kOutputPreviewLines) : all.size();
  std::vector<std::string> lines(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept));
  if (kept < all.size()) {
    const std::size_t hidden = all.size() - kept;
    lines.emplace_back();
    lines.push_back(fmt::format("... {} more {}{} hidden from the {}. Press Enter for full output.", hidden,
                                "line", hidden == 1 ? "" : "s", "inspector"));
  }
  return lines;
}

}  // namespace kelvane::tui
