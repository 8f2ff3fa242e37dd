/*
 * Builds the rows of the Events list and moves the selection and scroll offsets in answer to
 * navigation. The state keeps two selections that have to agree: an index into the navigator
 * targets and a raw transcript position, where the position after the last entry is the live row.
 * `representative_position` carries a move from the first to the second, and
 * `sync_navigator_selection_with_raw` is called after changes to the second. The handlers act on
 * the focused pane, and scrolling asks the frame's layout for the last useful offset.
 */
#include "tui/view/navigator.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "text/display_width.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"
#include "theme/theme.hpp"
#include "tui/transcript/resume_recap.hpp"
#include "tui/turn/runtime_events.hpp"
#include "tui/view/frame.hpp"
#include "tui/view/live_progress.hpp"

namespace kelvane::tui {

namespace {

// `fill` is a function rather than a colour, so the theme is asked when the row is built. The
// labels are padded to five columns, as wide as the " OPS " badge of a group.
struct LiveBadge {
  std::string_view label;
  theme::Rgb (*fill)();
};

LiveBadge live_badge(TurnStage stage) {
  switch (stage) {
    case TurnStage::Idle:
      return {"LIVE ", theme::muted_color};
    case TurnStage::Queued:
      return {"LIVEQ", theme::warning_color};
    case TurnStage::Running:
      return {"LIVE ", theme::accent_color};
    case TurnStage::Tooling:
      return {"LTOOL", theme::tooling_color};
    case TurnStage::Finalizing:
      return {"FINAL", theme::success_color};
    case TurnStage::Completed:
      return {"DONE ", theme::success_color};
    case TurnStage::Failed:
      break;
  }
  return {"FAIL ", theme::error_color};
}

// The first match wins, so the order is the priority: with an approval pending and a tool active,
// the row speaks of the approval, and visible draft text outranks both.
std::string live_row_summary(const TuiState& state) {
  if (has_visible_draft_text(state.turn.draft_text)) return preview_line(state.turn.draft_text);
  if (state.approvals.pending) return "awaiting approval: " + state.approvals.pending->request.tool_name;
  if (state.turn.active_tool) return "running tool: " + *state.turn.active_tool;
  if (!state.turn.pending_tool_names.empty()) {
    return fmt::format("preparing tool request: {}", text::join(state.turn.pending_tool_names, ", "));
  }
  if (state.turn.active) {
    if (state.turn.active_child) return "running recursive child";
    if (!state.turn.live_progress) return "waiting for model output";
    return state.turn.live_progress->is_waiting_for_capacity() ? "waiting for capacity"
                                                               : "receiving progress";
  }
  return "live status";
}

/// Greedy word wrap of one source line to `width` display columns.
class LineWrapper {
 public:
  explicit LineWrapper(std::size_t width) : width_(width) {}

  // At width 10, "one two three" gives "one two" and "three", since 7 + 1 + 5 exceeds 10. A blank
  // source line yields one empty line, which keeps paragraph breaks; runs of blanks between words
  // shrink to one.
  void wrap(std::string_view source, std::vector<std::string>& out) {
    const std::vector<std::string_view> words = text::split_whitespace(source);
    if (words.empty()) {
      out.emplace_back();
      return;
    }
    for (std::string_view word : words) {
      const std::size_t word_width = text::display_width(word);
      if (!current_.empty() && current_width_ + 1 + word_width <= width_) {
        current_ += ' ';
        current_ += word;
        current_width_ += 1 + word_width;
        continue;
      }
      close(out);
      if (word_width <= width_) {
        current_ = std::string(word);
        current_width_ = word_width;
      } else {
        cut(word, out);
      }
    }
    // Flushes the last line, which also leaves the wrapper empty, so one object can take source
    // lines one after another.
    close(out);
  }

 private:
  // Pieces of at most `width_` columns; the last stays open as the current
  // line so a following word can join it.
  void cut(std::string_view word, std::vector<std::string>& out) {
    // At width 4, "abcdefghij" closes "abcd" and "efgh" and leaves "ij" open.
    std::size_t pos = 0;
    while (pos < word.size()) {
      const std::size_t start = pos;
      // By clusters, as the row is drawn: never between an emoji's parts.
      const std::size_t w = text::next_cluster(word, pos);
      // The test for a non-empty line lets a cluster wider than the whole line stand on a line of
      // its own, so the loop moves on even at width 1.
      if (!current_.empty() && current_width_ + w > width_) close(out);
      current_.append(word.substr(start, pos - start));
      current_width_ += w;
      if (current_width_ >= width_ && pos < word.size()) close(out);
    }
  }

  void close(std::vector<std::string>& out) {
    // Lets callers close without checking first, and no empty line is emitted for it.
    if (current_.empty()) return;
    out.push_back(std::move(current_));
    // A moved-from string has an unspecified value; clearing it makes the emptiness tests above
    // reliable.
    current_.clear();
    current_width_ = 0;
  }

  std::size_t width_;
  std::string current_;
  std::size_t current_width_ = 0;
};

}  // namespace

// A group is represented by its last entry, and the live row by the position just past the
// transcript. A group without indices falls back to 0.
std::size_t representative_position(const NavigatorTarget& target, std::size_t transcript_len) {
  if (const auto* entry = std::get_if<NavigatorEntryTarget>(&target)) return entry->index;
  if (const auto* group = std::get_if<NavigatorGroupTarget>(&target)) {
    return group->indices.empty() ? 0 : group->indices.back();
  }
  return transcript_len;
}

std::vector<StyledLine> NavigatorEntrySpec::list_item(std::size_t columns) const {
  const std::size_t badge_width = text::display_width(badge);
  // Leaves room for the badge and one blank. A badge of 5 in 30 columns leaves 24 for the text; in
  // 3 columns the inner `min` keeps the unsigned subtraction from wrapping and the outer `max`
  // still gives 1.
  const std::size_t text_width = std::max<std::size_t>(columns - std::min(columns, badge_width + 1), 1);
  std::vector<std::string> wrapped;
  LineWrapper wrapper(text_width);
  for (std::string_view line : text_lines(summary)) wrapper.wrap(line, wrapped);
  // The first row below takes `front()`, so there must be at least one line even if the summary
  // has none.
  if (wrapped.empty()) wrapped.emplace_back();

  std::vector<StyledLine> item;
  item.push_back({{std::string(badge), badge_style}, {" ", {}}, {std::move(wrapped.front()), {}}});
  const std::string indent(badge_width + 1, ' ');
  for (std::size_t i = 1; i < wrapped.size(); ++i) item.push_back({{indent + wrapped[i], {}}});
  return item;
}

// One row per target in the same order, so a row's index can be compared with
// `navigator_selection`.
std::vector<NavigatorEntrySpec> navigator_entries(const TuiState& state) {
  std::vector<NavigatorEntrySpec> rows;
  for (NavigatorTarget& target : state.navigator_targets())
    rows.push_back(navigator_entry(state, std::move(target)));
  return rows;
}

// An entry target's index is used unchecked, so the target has to come from this same state with
// its transcript unchanged.
NavigatorEntrySpec navigator_entry(const TuiState& state, NavigatorTarget target) {
  const std::vector<TranscriptEntry>& entries = state.transcript.entries;
  if (const auto* entry = std::get_if<NavigatorEntryTarget>(&target)) {
    const TranscriptEntry& shown = entries[entry->index];
    return {navigator_kind_badge_label(shown.navigator_kind()), shown.navigator_badge_style(),
            shown.navigator_summary(), std::move(target)};
  }
  if (const auto* group = std::get_if<NavigatorGroupTarget>(&target)) {
    // The target is moved last. Braced initialisers run from left to right, so the summary has
    // read `group->indices`, which lives inside `target`, before it is moved away.
    return {" OPS ", theme::badge_style(theme::muted_color()),
            background_group_summary(entries, group->indices), std::move(target)};
  }
  const LiveBadge live = live_badge(state.turn.stage);
  return {live.label, theme::badge_style(live.fill()), live_row_summary(state), std::move(target)};
}

std::size_t TuiState::raw_position_count() const {
  return transcript.entries.size() + (has_live_row() ? 1 : 0);
}

std::optional<NavigatorTarget> TuiState::selected_navigator_target() const {
  std::vector<NavigatorTarget> targets = navigator_targets();
  if (targets.empty()) return std::nullopt;
  // The stored index is clamped for this lookup only, as the list may have become shorter since it
  // was set. The target is moved out because the list is a local copy.
  return std::move(targets[std::min(transcript.navigator_selection, targets.size() - 1)]);
}

void TuiState::move_navigator_selection(std::ptrdiff_t step) {
  const std::vector<NavigatorTarget> targets = navigator_targets();
  if (targets.empty()) {
    transcript.raw_selection = 0;
    transcript.navigator_selection = 0;
    return;
  }
  const auto last = static_cast<std::ptrdiff_t>(targets.size() - 1);
  // A stale selection is pulled back before the step is added: with last row 4 and a stored 9, one
  // step up gives 3. Adding first would give 8, clamped to 4, and the key would seem to do
  // nothing. Signed values let a step go below 0 before the final clamp.
  const std::ptrdiff_t from = std::min(static_cast<std::ptrdiff_t>(transcript.navigator_selection), last);
  transcript.navigator_selection = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(from + step, 0, last));
  transcript.raw_selection =
      representative_position(targets[transcript.navigator_selection], transcript.entries.size());
  transcript.reset_scroll_offsets();
}

void TuiState::toggle_navigator() {
  if (view.navigator_visible) {
    const std::optional<NavigatorTarget> selected = selected_navigator_target();
    // Keeps the view on what was selected when the list is hidden; a group continues at its last
    // entry.
    transcript.raw_selection = selected ? representative_position(*selected, transcript.entries.size()) : 0;
    view.navigator_visible = false;
    // The Events list is going away, so focus may not stay on it.
    if (view.focus == Focus::Events) view.focus = Focus::Transcript;
  } else {
    view.navigator_visible = true;
  }
  sync_navigator_selection_with_raw();
}

std::optional<std::uint16_t> TuiState::transcript_scroll_end() const {
  // Without a screen area there is no layout to measure, so no end is reported and callers have to
  // manage without one.
  if (view.screen_area.empty()) return std::nullopt;
  return transcript_end_scroll(*this, view.screen_area);
}

std::optional<std::uint16_t> TuiState::inspector_scroll_end() const {
  if (view.screen_area.empty()) return std::nullopt;
  return inspector_end_scroll(*this, view.screen_area);
}

void TuiState::handle_vertical_navigation(std::ptrdiff_t step) {
  switch (view.focus) {
    case Focus::Events:
      move_navigator_selection(step);
      break;
    case Focus::Transcript:
      // With the list visible, the arrows scroll the text. With it hidden, they step through the
      // raw positions instead, and the list selection is synchronised afterwards.
      if (view.navigator_visible) {
        take_over_transcript_scroll();
        transcript.scroll = moved_scroll(transcript.scroll, step, transcript_scroll_end());
        break;
      }
      if (const std::size_t positions = raw_position_count(); positions == 0) {
        transcript.raw_selection = 0;
      } else {
        const auto last = static_cast<std::ptrdiff_t>(positions - 1);
        const std::ptrdiff_t from = std::min(static_cast<std::ptrdiff_t>(transcript.raw_selection), last);
        transcript.raw_selection = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(from + step, 0, last));
        transcript.reset_scroll_offsets();
      }
      sync_navigator_selection_with_raw();
      break;
    case Focus::Inspector:
      transcript.inspector_scroll = moved_scroll(transcript.inspector_scroll, step, inspector_scroll_end());
      break;
    case Focus::Composer:
      composer.browse_history(step);
      break;
  }
}

void TuiState::handle_page_navigation(std::ptrdiff_t step) {
  switch (view.focus) {
    case Focus::Events:
      move_navigator_selection(step);
      break;
    case Focus::Transcript:
      // Unlike single steps, paging scrolls the text whether or not the list is visible, so a long
      // entry can still be paged through when the arrows change entries.
      take_over_transcript_scroll();
      transcript.scroll = moved_scroll(transcript.scroll, step, transcript_scroll_end());
      break;
    case Focus::Inspector:
      transcript.inspector_scroll = moved_scroll(transcript.inspector_scroll, step, inspector_scroll_end());
      break;
    case Focus::Composer:
      break;
  }
}

// End shows the last page, not an offset past it: Up then brings the
// row above back at once.
void TuiState::handle_edge_navigation(bool to_start) {
  switch (view.focus) {
    case Focus::Events: {
      const std::vector<NavigatorTarget> targets = navigator_targets();
      // The emptiness test comes before `size() - 1`, which would wrap around on an empty list.
      transcript.navigator_selection = to_start || targets.empty() ? 0 : targets.size() - 1;
      transcript.raw_selection =
          targets.empty()
              ? 0
              : representative_position(targets[transcript.navigator_selection], transcript.entries.size());
      transcript.reset_scroll_offsets();
      break;
    }
    case Focus::Transcript:
      if (view.navigator_visible) {
        transcript.scroll_to_edge(to_start);
        // Replaces the offset with the measured last page; `kScrollEnd` remains only when no
        // screen area is known.
        if (!to_start) transcript.scroll = transcript_scroll_end().value_or(kScrollEnd);
        break;
      }
      {
        const std::size_t positions = raw_position_count();
        // End selects the live row when there is one, since it is the last raw position.
        transcript.raw_selection = to_start || positions == 0 ? 0 : positions - 1;
      }
      transcript.reset_scroll_offsets();
      sync_navigator_selection_with_raw();
      break;
    case Focus::Inspector:
      transcript.inspector_scroll = to_start ? 0 : inspector_scroll_end().value_or(kScrollEnd);
      break;
    case Focus::Composer:
      break;
  }
}

}  // namespace kelvane::tui
