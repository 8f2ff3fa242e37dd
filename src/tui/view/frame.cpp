/*
 * Paints one frame of the terminal UI from a TuiState that it reads but does not change. draw
 * splits the screen with layout_of, draws the panes, and then draws the popups and the expanded
 * view over them, so the order of calls decides what covers what. Content arrives as theme-styled
 * lines, is turned into terminal lines, and is measured after wrapping so that stored scroll
 * offsets can be cut to the last page. The end-scroll functions at the bottom repeat the same
 * geometry, content and measuring steps without drawing, so a change to one side must be made on
 * the other. What survives between frames here is the pair of draft wraps.
 */
#include "tui/view/frame.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enums/enum_names.hpp"
#include "model_catalog/model_catalog.hpp"
#include "term/widgets.hpp"
#include "text/display_width.hpp"
#include "text/unicode.hpp"
#include "theme/theme.hpp"
#include "time/timestamp.hpp"
#include "tui/input/composer_completion.hpp"
#include "tui/view/inspector.hpp"
#include "tui/view/navigator.hpp"

namespace kelvane::tui {

namespace {

using term::Constraint;
using term::Direction;
using term::Rect;

// --- Styles by role ---

term::Color color_of(theme::Rgb rgb) { return term::Color::rgb(rgb.r, rgb.g, rgb.b); }

// What a content style leaves unset stays the widget's: no colour and no
// attribute is ever taken away.
term::Style term_style(const theme::Style& style) {
  term::Style out;
  if (style.fg) out.fg = color_of(*style.fg);
  if (style.bg) out.bg = color_of(*style.bg);
  if (style.bold) out.add |= term::kBold;
  if (style.dim) out.add |= term::kDim;
  return out;
}

// Span boundaries are kept one to one, and each span's text is copied, so the result does not
// depend on the lifetime of the source line.
term::Line term_line(const StyledLine& line) {
  term::Line out;
  out.reserve(line.size());
  for (const StyledSpan& span : line) out.push_back(term::Span{span.text, term_style(span.style)});
  return out;
}

std::vector<term::Line> term_lines(const std::vector<StyledLine>& lines) {
  std::vector<term::Line> out;
  out.reserve(lines.size());
  for (const StyledLine& line : lines) out.push_back(term_line(line));
  return out;
}

// Sets both foreground and fill, so a box or list drawn with it does not lean on the colours of
// the cells beneath.
term::Style text_on(theme::Rgb fill) {
  return term::Style{}.foreground(color_of(theme::text_color())).background(color_of(fill));
}
term::Style pane_style() { return text_on(theme::background_color()); }
term::Style popup_style() { return text_on(theme::panel_color()); }
term::Style selected_row_style() { return text_on(theme::highlight_color()).with(term::kBold); }
term::Style accent_bold() {
  return term::Style{}.foreground(color_of(theme::accent_color())).with(term::kBold);
}
term::Style foreground_of(theme::Rgb rgb) { return term::Style{}.foreground(color_of(rgb)); }
// Focus is shown by the border alone. Boxes that are never the focus mark, such as the inspector's
// content and the popup parts, pass false.
term::Style border_style(bool focused) {
  return focused ? accent_bold() : foreground_of(theme::border_color());
}
term::Style subtle_style() { return term_style(theme::subtle_text_style()); }

term::Line plain_line(std::string text) { return term::Line{term::Span{std::move(text), {}}}; }

// --- Geometry ---

struct Layout {
  Rect events;  // empty while the Events list is hidden
  Rect transcript;
  Rect tabs;
  Rect inspector;
  Rect composer;
};

// On a 100 by 40 screen the composer takes 4 rows and leaves 36. The left column is about 74 cells
// wide and the right about 26. With the navigator visible, Events gets about 12 of the 36 rows and
// the transcript the rest; on the right the tabs take 3 rows and the inspector 33. The end-scroll
// functions call this too, so they see the panes at the size they are drawn.
Layout layout_of(const Rect& area, bool navigator_visible) {
  Layout layout;
  const std::vector<Rect> rows =
      term::split(area, Direction::Vertical, {Constraint::min(8), Constraint::length(4)});
  layout.composer = rows[1];
  const std::vector<Rect> columns =
      term::split(rows[0], Direction::Horizontal, {Constraint::percentage(74), Constraint::percentage(26)});
  if (navigator_visible) {
    const std::vector<Rect> left = term::split(columns[0], Direction::Vertical,
                                               {Constraint::percentage(34), Constraint::percentage(66)});
    layout.events = left[0];
    layout.transcript = left[1];
  } else {
    // events keeps its default value in this branch, so a caller must check navigator_visible
    // before drawing into it, as draw does.
    layout.transcript = columns[0];
  }
  const std::vector<Rect> right =
      term::split(columns[1], Direction::Vertical, {Constraint::length(3), Constraint::min(5)});
  layout.tabs = right[0];
  layout.inspector = right[1];
  return layout;
}

// A bordered box over `style`; returns the area inside the border.
Rect render_box(term::Buffer& buffer, const Rect& area, std::optional<std::string> title,
                const term::Style& style, const term::Style& border,
                std::optional<std::string> footer = std::nullopt) {
  // The inner area is computed from the outer area alone; title and footer play no part. That lets
  // the end-scroll functions find a pane's inner size without drawing its box.
  term::Block block;
  if (title) block.title = plain_line(std::move(*title));
  if (footer) block.footer = plain_line(std::move(*footer));
  block.style = style;
  block.border_style = border;
  block.render(buffer, area);
  return term::Block::inner(area);
}

void render_paragraph(term::Buffer& buffer, const Rect& area, std::vector<term::Line> lines,
                      const term::Style& style, bool wrap, std::uint16_t scroll, bool show_end = false) {
  term::Paragraph paragraph;
  paragraph.lines = std::move(lines);
  paragraph.style = style;
  paragraph.wrap = wrap;
  paragraph.scroll = scroll;
  paragraph.show_end = show_end;
  paragraph.render(buffer, area);
}

// The offset that brings the last of `rows` rows to the bottom of an area
// `height` rows high.
std::size_t end_offset(std::size_t rows, std::uint16_t height) { return rows > height ? rows - height : 0; }

// Saturates instead of wrapping: 70000 rows become 65535, where a bare cast would give 4464 and
// throw the view back near the top.
std::uint16_t clamp16(std::size_t n) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(n, UINT16_MAX));
}

// A growing selection is shown by its newest rows until the user scrolls.
bool follows_selection(const TuiState& state) { return state.transcript.follow && state.selection_streams(); }

// A list of rows with the selection clamped to the last row; only the rows
// that can show are turned into items. The view is the toolkit list's: from
// the top, moved down just enough to show the whole selected row.
template <class MakeItem>
void render_rows(term::Buffer& buffer, const Rect& area, std::size_t count,
                 std::optional<std::size_t> selected, const term::Style& style, MakeItem make_item) {
  term::List list;
  list.style = style;
  list.highlight_style = selected_row_style();
  // The empty case must leave before the selection is clamped, because count - 1 would wrap around
  // at zero. The list is still rendered so that its background style is applied.
  if (count == 0 || area.empty()) {
    list.render(buffer, area);
    return;
  }
  std::size_t first = 0;
  std::vector<term::ListItem> before;  // the selected row, then upwards
  if (selected) {
    // A selection left over from a longer list lands on the last row: 9 with a count of 5 becomes
    // 4.
    const std::size_t chosen = std::min(*selected, count - 1);
    const auto height_of = [](const term::ListItem& item) {
      // An item without lines counts as one row. Since each item adds at least one, both loops
      // below stop after at most about a screenful of items, however long the list is.
      return std::max<std::size_t>(1, item.lines.size());
    };
    before.push_back(make_item(chosen));
    std::size_t used = height_of(before.back());
    first = chosen;
    // Walks upwards from the selected row while whole items still fit. With a height of 10, items
    // of 3 lines and row 5 selected, used goes 3, 6, 9; row 2 would make 12, so the walk stops
    // with first at 3. If the selected item alone fills the area, nothing is added above it.
    while (first > 0) {
      term::ListItem above = make_item(first - 1);
      if (used + height_of(above) > area.height) break;
      used += height_of(above);
      before.push_back(std::move(above));
      --first;
    }
    std::reverse(before.begin(), before.end());
    // The toolkit list receives a slice that starts at first, so the selection has to be an index
    // into that slice: row 5 with first at 3 becomes 2.
    list.selected = chosen - first;
  }
  std::size_t rows = 0;
  for (const term::ListItem& item : before) rows += std::max<std::size_t>(1, item.lines.size());
  list.items = std::move(before);
  // Fills the space below the selection, or the whole area from row 0 when nothing is selected.
  // The last item may overshoot: with 9 of 10 rows used, one more item of 3 lines is added and can
  // show in part.
  for (std::size_t i = first + list.items.size(); i < count && rows < area.height; ++i) {
    list.items.push_back(make_item(i));
    rows += std::max<std::size_t>(1, list.items.back().lines.size());
  }
  list.render(buffer, area);
}

// --- Panes ---

void draw_events(term::Buffer& buffer, const Rect& area, const TuiState& state) {
  const Rect inner =
      render_box(buffer, area, "Events", pane_style(), border_style(state.view.focus == Focus::Events));
  const std::vector<NavigatorTarget> rows = state.navigator_targets();
  // The placeholder goes through render_rows without a selection, so it is not highlighted like a
  // real entry.
  if (rows.empty()) {
    render_rows(buffer, inner, 1, std::nullopt, pane_style(),
                [](std::size_t) { return term::ListItem{{plain_line("No transcript yet.")}}; });
    return;
  }
  // The subtraction is done in int and held at 1 or more, so a very narrow pane yields 1 column
  // instead of a huge unsigned number.
  const auto columns = static_cast<std::size_t>(std::max(1, int{inner.width} - 3));
  render_rows(buffer, inner, rows.size(), state.transcript.navigator_selection, pane_style(),
              [&](std::size_t i) {
                return term::ListItem{term_lines(navigator_entry(state, rows[i]).list_item(columns))};
              });
}

// With the transcript focused, the hint for Up/Down depends on the navigator: the keys are
// described as scrolling while the Events list is visible and as moving between entries while it
// is hidden. Inspector and Composer leave the switch and share the general text at the end.
std::string transcript_footer(const TuiState& state) {
  switch (state.view.focus) {
    case Focus::Transcript:
      return state.view.navigator_visible
                 ? "Up/Down scroll  PgUp/PgDn scroll faster  Ctrl-E hide events  Enter expand"
                 : "Up/Down entries  PgUp/PgDn scroll  Ctrl-E show events  Enter expand";
    case Focus::Events:
      return "Up/Down events  Home/End jump  Ctrl-E hide events";
    case Focus::Inspector:
    case Focus::Composer:
      break;
  }
  return state.view.navigator_visible ? "Selected entry  Ctrl-E hide events  Enter expand"
                                      : "Selected entry  Ctrl-E show events  Enter expand";
}

// The offset that brings the last row of `lines`, wrapped, to the bottom of
// `inner`.
std::uint16_t wrapped_end_offset(const std::vector<term::Line>& lines, const Rect& inner) {
  // 50 wrapped rows in an area 20 high give 30, and 12 rows give 0. The lines must be counted at
  // the same width and with the same wrapping as they are drawn, or the last rows become
  // unreachable or blank rows appear.
  return clamp16(end_offset(term::row_count(lines, inner.width, true), inner.height));
}

// Each pane that shows the draft keeps its own wrap of it, so that a frame
// wraps what the last delta brought and the draft's last rows, not the
// whole draft. Frames are drawn on one thread.
term::GrowingWrap& transcript_draft_wrap() {
  static term::GrowingWrap wrap;
  return wrap;
}

// Kept apart from the transcript's wrap because the two panes differ in text and width; sharing
// one object would make it switch between them within a single frame.
term::GrowingWrap& inspector_draft_wrap() {
  static term::GrowingWrap wrap;
  return wrap;
}

// Draws the draft's parts as a wrapped paragraph of all its lines would
// be drawn: from row `scroll` (at most the last page's first), or the last
// page when `show_end`. Only the rows that show are copied.
void draw_draft_rows(term::Buffer& buffer, const Rect& inner, const DraftPaneParts& parts,
                     term::GrowingWrap& wrap, std::uint16_t scroll, bool show_end) {
  // The head is wrapped afresh on each call, while the text goes through the pane's kept wrap.
  // From here on both are counted in screen rows, not in source lines.
  std::vector<term::Line> head;
  for (const term::Line& line : term_lines(parts.head)) {
    for (term::Line& row : term::wrap_line(line, inner.width)) head.push_back(std::move(row));
  }
  // Stands in for the text rows when the draft has no text yet. The wrap is then not called at
  // all, so the text adds no row below the head.
  static const std::vector<term::Line> no_rows;
  const std::vector<term::Line>& text =
      parts.text.empty() ? no_rows : wrap.rows(parts.text, term_style(theme::Style{}), inner.width);
  // With 2 head rows, 98 text rows and a height of 20, total is 100 and end is 80. A scroll of 95
  // is cut to 80, while a scroll of 0 shows both head rows and the first 18 text rows; row 5 of
  // the whole is text[3].
  const std::size_t total = head.size() + text.size();
  const std::size_t end = end_offset(total, inner.height);
  const std::size_t first = show_end ? end : std::min<std::size_t>(scroll, end);
  std::vector<term::Line> shown;
  for (std::size_t row = first; row < total && shown.size() < inner.height; ++row)
    shown.push_back(row < head.size() ? head[row] : text[row - head.size()]);
  // The rows are already wrapped and cut to the page, so wrapping stays off and the offset is 0;
  // applying the scroll again here would skip rows twice.
  render_paragraph(buffer, inner, std::move(shown), pane_style(), false, 0);
}

// The panes stop at the last page of their content, as the expanded view
// does: whatever offset a key or a longer selection left behind, the box
// never scrolls into emptiness.
void draw_transcript(term::Buffer& buffer, const Rect& area, const TuiState& state) {
  // Following a streaming draft, the box shows its last rows: its last
  // lines (each a row at least) are all it needs.
  const bool follow = follows_selection(state);
  // When not following, the stored offset counts from the draft's first row, so the whole draft is
  // needed for that offset to point at the right place.
  const std::size_t draft_lines = follow ? term::Block::inner(area).height : kWholeDraft;
  // One time value serves both content calls, so anything derived from the clock agrees between
  // them within this frame.
  const auto now = std::chrono::steady_clock::now();
  // A draft that comes back as parts takes the incremental path and returns. Otherwise the general
  // path below builds and wraps the complete content.
  if (std::optional<DraftPaneParts> draft = selected_draft_parts(state, now, draft_lines)) {
    const Rect inner =
        render_box(buffer, area, std::move(draft->title), pane_style(),
                   border_style(state.view.focus == Focus::Transcript), transcript_footer(state));
    draw_draft_rows(buffer, inner, *draft, transcript_draft_wrap(), state.transcript.scroll, follow);
    return;
  }
  PaneContent content = selected_entry_content_with_options(state, true, now, draft_lines);
  std::vector<term::Line> lines = term_lines(content.lines);
  const Rect inner =
      render_box(buffer, area, std::move(content.title), pane_style(),
                 border_style(state.view.focus == Focus::Transcript), transcript_footer(state));
  // Has to be computed before the lines are moved into the paragraph. The clamped offset is used
  // for this frame and not written back to the state, which is const here.
  const std::uint16_t end = wrapped_end_offset(lines, inner);
  render_paragraph(buffer, inner, std::move(lines), pane_style(), true,
                   std::min(state.transcript.scroll, end), follow);
}

void draw_inspector(term::Buffer& buffer, const Rect& tabs_area, const Rect& content_area,
                    const TuiState& state) {
  // The tab box carries the focus border for the whole inspector; the content box below it keeps
  // the unfocused one.
  const Rect tabs_inner = render_box(buffer, tabs_area, "Inspector", pane_style(),
                                     border_style(state.view.focus == Focus::Inspector));
  term::Tabs tabs;
  tabs.titles = {plain_line("Status"), plain_line("Selection"), plain_line("Diff")};
  tabs.style = pane_style();
  tabs.highlight_style = accent_bold();
  // The enum's value is used directly as an index, so the order of the titles above must match the
  // order of the inspector tab enum.
  tabs.selected = static_cast<std::size_t>(state.view.inspector_tab);
  tabs.render(buffer, tabs_inner);

  const Rect inner = render_box(buffer, content_area, std::nullopt, pane_style(), border_style(false));
  const auto now = std::chrono::steady_clock::now();
  if (const std::optional<DraftPaneParts> draft = inspector_draft_parts(state, now)) {
    // Unlike the transcript, the inspector does not follow a growing draft: show_end is false, so
    // it stays at its stored offset while text is added below.
    draw_draft_rows(buffer, inner, *draft, inspector_draft_wrap(), state.transcript.inspector_scroll, false);
    return;
  }
  std::vector<term::Line> lines = term_lines(inspector_content_with_options(state, true, now).lines);
  const std::uint16_t end = wrapped_end_offset(lines, inner);
  render_paragraph(buffer, inner, std::move(lines), pane_style(), true,
                   std::min(state.transcript.inspector_scroll, end));
}

std::string composer_footer(const TuiState& state, bool has_suggestions) {
  std::string_view hint = "Tab focus";
  // An active turn outranks suggestions, so the queue hint wins when both hold. With the focus
  // anywhere but the composer, the hint stays at the focus key.
  if (state.view.focus == Focus::Composer && state.turn.active) {
    hint = "Enter queue";
  } else if (state.view.focus == Focus::Composer && has_suggestions) {
    hint = "Tab/Up/Down complete";
  }
  const std::string_view model =
      state.session.model_display_name ? *state.session.model_display_name : state.session.model;
  return fmt::format(
      "{}  {}  mode {}  profile {}:{}  queue {}  Ctrl-P sessions  Ctrl-T models  Ctrl-A account  "
      "Ctrl-E events  {}",
      model, hint, enums::to_string(state.modes.interaction),
      profile_state_label(state.session.profile_state), state.session.profile_workflow_count,
      state.composer.queued_prompts.size(),
      state.view.focus == Focus::Composer ? "Enter submit" : "Enter open");
}

// Shows at most three candidates and counts the rest: five suggestions end in "+2 more".
term::Line completion_strip(const ComposerSuggestionView& view) {
  constexpr std::size_t kShown = 3;
  term::Line line{{"complete: ", subtle_style()}};
  const std::size_t shown = std::min(view.suggestions.size(), kShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const ComposerSuggestion& candidate = view.suggestions[i];
    if (i > 0) line.push_back({"  ", {}});
    line.push_back(
        {candidate.label, i == view.selected ? accent_bold() : foreground_of(theme::secondary_color())});
    line.push_back({" " + candidate.detail, subtle_style()});
  }
  if (view.suggestions.size() > kShown) {
    line.push_back({fmt::format("  +{} more", view.suggestions.size() - kShown), subtle_style()});
  }
  return line;
}

// A line longer than the box shows its end, where the cursor stands, with
// a cell left for the cursor: the text the cursor follows stays in view.
// Only the last line is measured, from its start, once a frame. Text of
// more lines than the box shows its last lines, the cursor's among them.
void draw_composer(term::Frame& frame, const Rect& area, const TuiState& state) {
  const std::optional<ComposerSuggestionView> suggestions =
      composer_suggestion_state(state.composer.text, state.composer.completion, state.session.cwd);
  const Rect inner = render_box(frame.buffer, area, "Composer", pane_style(),
                                border_style(state.view.focus == Focus::Composer),
                                composer_footer(state, suggestions.has_value()));
  const std::string_view typed = state.composer.text;
  const std::size_t last_lf = typed.rfind('\n');
  // Text ending in a line break has an empty last line, which puts the cursor on a fresh row of
  // its own.
  const std::string_view last_line = last_lf == std::string_view::npos ? typed : typed.substr(last_lf + 1);
  const text::TextTail shown =
      text::tail_within(last_line, static_cast<std::size_t>(std::max(0, int{inner.width} - 1)));
  std::vector<term::Line> lines;
  // rest holds everything before the last line, including the line break that ends it, so each
  // find in the loop succeeds and the prefix removal stays in range. For "a", "b" and "c" on three
  // lines, rest covers "a" and "b" with their breaks, and "c" is added after the loop.
  std::string_view rest = typed.substr(0, typed.size() - last_line.size());
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    lines.push_back(plain_line(std::string(rest.substr(0, lf))));
    rest.remove_prefix(lf + 1);
  }
  lines.push_back(plain_line(std::string(last_line.substr(shown.start))));
  // More lines than the box holds: it shows the last ones, the cursor's
  // line on its last text row (a row below is kept for the suggestions).
  const std::size_t text_rows =
      std::max<std::size_t>(1, inner.height) - (suggestions && inner.height > 1 ? 1 : 0);
  // The composer is 4 rows high, so 2 remain inside the border: two text lines without
  // suggestions, one with them. text_rows is at least 1 even in a box with no inner rows, so the
  // line holding the cursor survives the cut.
  if (lines.size() > text_rows)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(text_rows));
  // Taken before the suggestion strip is appended; afterwards the last line would be the strip and
  // the cursor would land on it.
  const std::size_t cursor_row = lines.size() - 1;
  if (suggestions) {
    if (suggestions->selected < suggestions->suggestions.size()) {
      const std::string& value = suggestions->suggestions[suggestions->selected].value;
      // The rest of the selected candidate is shown dimmed behind the cursor: with "ab" typed and
      // "abcd" selected, "cd" appears. The comparison is with the whole composer text, not just
      // its last line, and a candidate that does not extend it adds nothing.
      if (value.size() > typed.size() && value.starts_with(typed)) {
        lines.back().push_back({value.substr(typed.size()), subtle_style()});
      }
    }
    lines.push_back(completion_strip(*suggestions));
  }
  render_paragraph(frame.buffer, inner, std::move(lines), pane_style(), false, 0);

  // draw has already reset the cursor, so returning here leaves it unset for this frame.
  if (state.view.focus != Focus::Composer || state.pickers.model || state.pickers.session) return;
  // The column is the screen cell after the text, a wide character taking
  // two; the row is the cursor's line as shown, inside the box.
  frame.cursor = term::Position{clamp16(area.x + 1 + shown.width), clamp16(inner.y + cursor_row)};
}

// --- Popups ---

// The dialog's header, body and button row.
std::vector<Rect> approval_parts(const Rect& terminal) {
  // Drawing and measuring both take the dialog's parts from here. On a screen 40 rows high the
  // dialog is about 22 rows: 3 for the header, 3 for the buttons and about 16 for the body, 14 of
  // them inside its border.
  return term::split(centered_rect(70, 55, terminal), Direction::Vertical,
                     {Constraint::length(3), Constraint::min(6), Constraint::length(3)});
}

// What the dialog's body shows: the request with its command or patch as
// text.
std::vector<term::Line> approval_body_lines(const approval::ApprovalRequest& request) {
  // Held in a named local so that it outlives the loop over its lines; each line is then copied
  // into a span of its own.
  const std::string detail_text = request.readable_detail_text();
  std::vector<term::Line> lines;
  for (std::string_view line : text_lines(detail_text)) lines.push_back(plain_line(std::string(line)));
  return lines;
}

void draw_approval(term::Buffer& buffer, const Rect& terminal, const PendingApproval& approval) {
  // The panes are already painted at this point, so their cells are wiped first; otherwise old
  // text could show through where the dialog writes nothing.
  buffer.clear(centered_rect(70, 55, terminal));
  const std::vector<Rect> parts = approval_parts(terminal);
  const approval::ApprovalRequest& request = approval.request;

  const Rect header = render_box(buffer, parts[0], "Guarded Mode", popup_style(), accent_bold());
  render_paragraph(
      buffer, header,
      {plain_line(fmt::format("Approval required for {} ({})", request.tool_name, request.risk_label()))},
      popup_style(), false, 0);

  // The body scrolls; a mark on its border tells of text above or below.
  std::vector<term::Line> detail = approval_body_lines(request);
  const Rect body = term::Block::inner(parts[1]);
  // The wrapped rows are counted before detail is moved into the paragraph below, and at the inner
  // width that paragraph is drawn with.
  const std::size_t end = end_offset(term::row_count(detail, body.width, true), body.height);
  const std::size_t offset = std::min<std::size_t>(approval.scroll, end);
  term::Block box;
  // With end at 10, an offset of 4 shows both marks, 0 shows the lower one and 10 the upper one. A
  // body that fits has end 0 and shows neither.
  if (offset > 0) box.title = term::Line{{"↑ more", accent_bold()}};
  if (offset < end) box.footer = term::Line{{"↓ more", accent_bold()}};
  box.style = popup_style();
  box.border_style = border_style(false);
  box.render(buffer, parts[1]);
  render_paragraph(buffer, body, std::move(detail), popup_style(), true, clamp16(offset));

  // Any selection other than Approve fills the Deny button, so exactly one of the two is
  // highlighted.
  const bool approve = approval.selected == ApprovalButton::Approve;
  const term::Style filled_approve = term::Style{}
                                         .foreground(color_of(theme::on_success_color()))
                                         .background(color_of(theme::success_color()))
                                         .with(term::kBold);
  const term::Style plain_button = foreground_of(theme::secondary_color());
  const term::Style filled_deny = term_style(theme::badge_style(theme::warning_color()));
  const Rect buttons = render_box(buffer, parts[2], std::nullopt, popup_style(), border_style(false));
  render_paragraph(buffer, buttons,
                   {term::Line{{" Approve ", approve ? filled_approve : plain_button},
                               {"   ", {}},
                               {" Deny ", approve ? plain_button : filled_deny},
                               {"   Enter submit", {}}}},
                   popup_style(), false, 0);
}

// The filter box and the list box of a picker; returns the list's inner area.
Rect draw_picker_frame(term::Buffer& buffer, const Rect& area, std::uint16_t list_minimum,
                       std::string filter_title, const std::string& filter, std::string list_title,
                       std::optional<std::string> list_footer) {
  buffer.clear(area);
  const std::vector<Rect> parts =
      term::split(area, Direction::Vertical, {Constraint::length(3), Constraint::min(list_minimum)});
  const Rect filter_inner =
      render_box(buffer, parts[0], std::move(filter_title), popup_style(), border_style(false));
  render_paragraph(buffer, filter_inner, {plain_line(filter)}, popup_style(), false, 0);
  return render_box(buffer, parts[1], std::move(list_title), popup_style(), border_style(false),
                    std::move(list_footer));
}

// Rows are pointers that get dereferenced, so none may be null. The selected index may lie past
// the end, for instance after the filter has shortened the list, because render_rows clamps it. An
// empty list shows its message as one unselected row.
template <class Row, class Describe>
void render_picker_rows(term::Buffer& buffer, const Rect& area, const std::vector<const Row*>& rows,
                        std::size_t selected, std::string_view empty_text, Describe describe) {
  if (rows.empty()) {
    render_rows(buffer, area, 1, std::nullopt, popup_style(),
                [&](std::size_t) { return term::ListItem{{plain_line(std::string(empty_text))}}; });
    return;
  }
  render_rows(buffer, area, rows.size(), selected, popup_style(),
              [&](std::size_t i) { return term::ListItem{{plain_line(describe(*rows[i]))}}; });
}

std::string model_row(const protocol::ModelSummary& model) {
  // An unknown node count is shown as "?" so that it is not mistaken for a known count of 0.
  const std::string nodes = model.available_nodes ? std::to_string(*model.available_nodes) : "?";
  // The blank in the brackets is seven spaces, as wide as "default", and the status label is
  // padded to 11, so the names line up across rows.
  return fmt::format("[{}] {:11} {} ({})  nodes={}  {}", model.is_default ? "default" : "       ",
                     model_catalog::model_status_label(model), model.effective_display_name(), model.id,
                     nodes, model_catalog::describe_model_state(model));
}

// The last `keep` bytes of `text`, moved forward to a character start.
std::string_view tail_bytes(std::string_view text, std::size_t keep) {
  // The min keeps the subtraction from wrapping when the text is shorter than keep. Moving forward
  // to a character start can drop a few bytes, so the result may be shorter than keep but not
  // longer.
  std::size_t start = text.size() - std::min(keep, text.size());
  while (start < text.size() && text::is_utf8_continuation(text[start])) ++start;
  return text.substr(start);
}

std::string session_row(const session::SessionMetadata& session) {
  const std::string cwd = session.cwd.string();
  // A path of 40 bytes is shown whole; from 41 bytes on it becomes three dots and at most the last
  // 37 bytes, again no more than 40. The limit counts bytes, not screen cells, and keeps the end
  // of the path.
  const std::string shown_cwd = cwd.size() >= 41 ? "..." + std::string(tail_bytes(cwd, 37)) : cwd;
  return fmt::format("{} {} {:>3}ev {}  {}{}", time::format_utc(session.updated_at, "%m-%d %H:%M"),
                     text::truncate_bytes_at_char_boundary(session.id, 8), session.event_count,
                     session.title ? *session.title : "(untitled)", shown_cwd,
                     session.close_reason ? "" : " ⚠");
}

void draw_model_picker(term::Buffer& buffer, const Rect& terminal, const ModelPickerState& picker) {
  const Rect list = draw_picker_frame(buffer, centered_rect(80, 60, terminal), 5,
                                      "Model Picker (type to filter)", picker.filter, "Models", std::nullopt);
  render_picker_rows(buffer, list, picker.filtered_models(), picker.selected, "No matching models.",
                     model_row);
}

void draw_session_picker(term::Buffer& buffer, const Rect& terminal, const SessionPickerState& picker) {
  const Rect list = draw_picker_frame(buffer, centered_rect(80, 70, terminal), 8, "Session Filter",
                                      picker.filter, "Saved Sessions", "Enter resume  Esc close");
  render_picker_rows(buffer, list, picker.filtered_sessions(), picker.selected, "No matching sessions.",
                     session_row);
}

// Used for drawing and for measuring, so both see the same content. Any value other than Entry
// gives the inspector's content, Closed included. The false argument differs from the panes' true,
// so an end offset measured for a pane does not hold here.
PaneContent expanded_content(const TuiState& state) {
  return state.view.expanded == ExpandedView::Entry ? selected_entry_content_with_options(state, false)
                                                    : inspector_content_with_options(state, false);
}

// The offset stops at the last page: the box never scrolls into emptiness,
// whatever offset a key or a shorter selection left behind.
void draw_expanded(term::Buffer& buffer, const Rect& area, const TuiState& state) {
  // draw passes the whole screen as area, so this wipes the panes and any popup painted before it.
  buffer.clear(area);
  const bool entry = state.view.expanded == ExpandedView::Entry;
  PaneContent content = expanded_content(state);
  std::vector<term::Line> lines = term_lines(content.lines);
  const Rect inner =
      render_box(buffer, area, std::move(content.title), {}, {},
                 entry ? "Esc close  Up/Down scroll" : "Esc close  Up/Down scroll  1/2/3 tabs");
  // The expanded view uses the same stored offsets as the panes; that is why the end-scroll
  // functions switch to the expanded size while it is open.
  const std::uint16_t offset = entry ? state.transcript.scroll : state.transcript.inspector_scroll;
  const std::uint16_t end = wrapped_end_offset(lines, inner);
  render_paragraph(buffer, inner, std::move(lines), {}, true, std::min(offset, end),
                   entry && follows_selection(state));
}

}  // namespace

// The popup checks are independent, so several can be painted in one frame and the later one ends
// up on top: approval, model picker, session picker, then the expanded view.
void draw(term::Frame& frame, const TuiState& state) {
  // Clears any position left in the frame; draw_composer sets a new one when the composer has the
  // focus and no picker is open.
  frame.cursor.reset();
  const Rect area = frame.area();
  const Layout layout = layout_of(area, state.view.navigator_visible);
  if (state.view.navigator_visible) draw_events(frame.buffer, layout.events, state);
  draw_transcript(frame.buffer, layout.transcript, state);
  draw_inspector(frame.buffer, layout.tabs, layout.inspector, state);
  draw_composer(frame, layout.composer, state);
  if (state.approvals.pending) draw_approval(frame.buffer, area, *state.approvals.pending);
  if (state.pickers.model) draw_model_picker(frame.buffer, area, *state.pickers.model);
  if (state.pickers.session) draw_session_picker(frame.buffer, area, *state.pickers.session);
  if (state.view.expanded != ExpandedView::Closed) draw_expanded(frame.buffer, area, state);
}

// Each axis is cut into margin, middle and margin, and the middle part is returned. For 70 percent
// the margins are 15 each; for 55 they are 22 each, since the halving rounds down. A percentage
// above 100 is treated as 100 in the margin, which gives 0 instead of a negative number.
term::Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, term::Rect area) {
  const auto margin = [](std::uint16_t percent) {
    return static_cast<std::uint16_t>((100 - std::min<std::uint16_t>(percent, 100)) / 2);
  };
  const std::uint16_t h = margin(percent_y);
  const Rect middle = term::split(
      area, Direction::Vertical,
      {Constraint::percentage(h), Constraint::percentage(percent_y), Constraint::percentage(h)})[1];
  const std::uint16_t w = margin(percent_x);
  return term::split(
      middle, Direction::Horizontal,
      {Constraint::percentage(w), Constraint::percentage(percent_x), Constraint::percentage(w)})[1];
}

// While the entry is expanded, its larger box and fuller content set the limit, since the same
// offset scrolls both views. screen must be the full terminal area that draw uses.
std::uint16_t transcript_end_scroll(const TuiState& state, term::Rect screen) {
  if (state.view.expanded == ExpandedView::Entry) return expanded_end_scroll(state, screen);
  const Rect inner = term::Block::inner(layout_of(screen, state.view.navigator_visible).transcript);
  return wrapped_end_offset(term_lines(selected_entry_content_with_options(state, true).lines), inner);
}

// Follows the transcript's rule with the inspector's own offset; an expanded entry does not affect
// it, and the limit then still comes from the pane.
std::uint16_t inspector_end_scroll(const TuiState& state, term::Rect screen) {
  if (state.view.expanded == ExpandedView::Inspector) return expanded_end_scroll(state, screen);
  const Rect inner = term::Block::inner(layout_of(screen, state.view.navigator_visible).inspector);
  return wrapped_end_offset(term_lines(inspector_content_with_options(state, true).lines), inner);
}

// The expanded box covers the whole screen, so its inner area is the screen less the border,
// without going through layout_of.
std::uint16_t expanded_end_scroll(const TuiState& state, term::Rect screen) {
  return wrapped_end_offset(term_lines(expanded_content(state).lines), term::Block::inner(screen));
}

term::Rect approval_body_area(term::Rect screen) { return term::Block::inner(approval_parts(screen)[1]); }

// Mirrors the measuring in draw_approval: same body lines, same wrapping, same inner width. The
// result is thus the offset at which the lower mark disappears.
std::uint16_t approval_body_end_scroll(const approval::ApprovalRequest& request, term::Rect screen) {
  const Rect body = approval_body_area(screen);
  return clamp16(end_offset(term::row_count(approval_body_lines(request), body.width, true), body.height));
}

}  // namespace kelvane::tui
