#include "tui/view/navigator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "text/display_width.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"
#include "theme/theme.hpp"
#include "tui/transcript/resume_recap.hpp"
#include "tui/view/live_progress.hpp"

namespace kelvane::tui {

namespace {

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

std::string live_row_summary(const TuiState& state) {
  if (TuiState::has_visible_draft_text(state.draft_text)) return preview_line(state.draft_text);
  if (state.pending_approval) return "awaiting approval: " + state.pending_approval->request.tool_name;
  if (state.active_tool) return "running tool: " + *state.active_tool;
  if (!state.pending_tool_names.empty()) {
    return fmt::format("preparing tool request: {}", fmt::join(state.pending_tool_names, ", "));
  }
  if (state.turn_active) {
    if (state.active_child) return "running recursive child";
    if (!state.live_progress) return "waiting for model output";
    return state.live_progress->is_waiting_for_capacity() ? "waiting for capacity" : "receiving progress";
  }
  return "live status";
}

/// Greedy word wrap of one source line to `width` display columns.
class LineWrapper {
 public:
  explicit LineWrapper(std::size_t width) : width_(width) {}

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
    close(out);
  }

 private:
  // Pieces of at most `width_` columns; the last stays open as the current
  // line so a following word can join it.
  void cut(std::string_view word, std::vector<std::string>& out) {
    std::size_t pos = 0;
    while (pos < word.size()) {
      const std::size_t start = pos;
      const char32_t c = text::decode_one(word, pos);
      const auto w = static_cast<std::size_t>(std::max(text::char_width(c), 0));
      if (!current_.empty() && current_width_ + w > width_) close(out);
      current_.append(word.substr(start, pos - start));
      current_width_ += w;
      if (current_width_ >= width_ && pos < word.size()) close(out);
    }
  }

  void close(std::vector<std::string>& out) {
    if (current_.empty()) return;
    out.push_back(std::move(current_));
    current_.clear();
    current_width_ = 0;
  }

  std::size_t width_;
  std::string current_;
  std::size_t current_width_ = 0;
};

std::uint16_t scrolled(std::uint16_t offset, std::ptrdiff_t step) {
  const std::ptrdiff_t moved = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(offset) + step, 0,
                                                          std::numeric_limits<std::uint16_t>::max());
  return static_cast<std::uint16_t>(moved);
}

}  // namespace

std::size_t representative_position(const NavigatorTarget& target, std::size_t transcript_len) {
  if (const auto* entry = std::get_if<NavigatorEntryTarget>(&target)) return entry->index;
  if (const auto* group = std::get_if<NavigatorGroupTarget>(&target)) {
    return group->indices.empty() ? 0 : group->indices.back();
  }
  return transcript_len;
}

std::vector<StyledLine> NavigatorEntrySpec::list_item(std::size_t columns) const {
  const std::size_t badge_width = text::display_width(badge);
  const std::size_t text_width = std::max<std::size_t>(columns - std::min(columns, badge_width + 1), 1);
  std::vector<std::string> wrapped;
  LineWrapper wrapper(text_width);
  for (std::string_view line : text_lines(summary)) wrapper.wrap(line, wrapped);
  if (wrapped.empty()) wrapped.emplace_back();

  std::vector<StyledLine> item;
  item.push_back({{std::string(badge), badge_style}, {" ", {}}, {std::move(wrapped.front()), {}}});
  const std::string indent(badge_width + 1, ' ');
  for (std::size_t i = 1; i < wrapped.size(); ++i) item.push_back({{indent + wrapped[i], {}}});
  return item;
}

std::vector<NavigatorEntrySpec> TuiState::navigator_entries() const {
  std::vector<NavigatorEntrySpec> rows;
  for (NavigatorTarget& target : navigator_targets()) rows.push_back(navigator_entry(std::move(target)));
  return rows;
}

NavigatorEntrySpec TuiState::navigator_entry(NavigatorTarget target) const {
  if (const auto* entry = std::get_if<NavigatorEntryTarget>(&target)) {
    const TranscriptEntry& shown = transcript[entry->index];
    return {navigator_kind_badge_label(shown.navigator_kind()), shown.navigator_badge_style(),
            shown.navigator_summary(), std::move(target)};
  }
  if (const auto* group = std::get_if<NavigatorGroupTarget>(&target)) {
    return {" OPS ", theme::badge_style(theme::muted_color()),
            background_group_summary(transcript, group->indices), std::move(target)};
  }
  const LiveBadge live = live_badge(turn_stage);
  return {live.label, theme::badge_style(live.fill()), live_row_summary(*this), std::move(target)};
}

std::size_t TuiState::raw_position_count() const { return transcript.size() + (has_live_row() ? 1 : 0); }

std::optional<NavigatorTarget> TuiState::selected_navigator_target() const {
  std::vector<NavigatorTarget> targets = navigator_targets();
  if (targets.empty()) return std::nullopt;
  return std::move(targets[std::min(navigator_selection, targets.size() - 1)]);
}

void TuiState::move_navigator_selection(std::ptrdiff_t step) {
  const std::vector<NavigatorTarget> targets = navigator_targets();
  if (targets.empty()) {
    raw_selection = 0;
    navigator_selection = 0;
    return;
  }
  const auto last = static_cast<std::ptrdiff_t>(targets.size() - 1);
  const std::ptrdiff_t from = std::min(static_cast<std::ptrdiff_t>(navigator_selection), last);
  navigator_selection = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(from + step, 0, last));
  raw_selection = representative_position(targets[navigator_selection], transcript.size());
  reset_scroll_offsets();
}

void TuiState::toggle_navigator() {
  if (navigator_visible) {
    const std::optional<NavigatorTarget> selected = selected_navigator_target();
    raw_selection = selected ? representative_position(*selected, transcript.size()) : 0;
    navigator_visible = false;
    if (focus == Focus::Events) focus = Focus::Transcript;
  } else {
    navigator_visible = true;
  }
  sync_navigator_selection_with_raw();
}

void TuiState::handle_vertical_navigation(std::ptrdiff_t step) {
  switch (focus) {
    case Focus::Events:
      move_navigator_selection(step);
      break;
    case Focus::Transcript:
      if (navigator_visible) {
        take_over_transcript_scroll();
        transcript_scroll = scrolled(transcript_scroll, step);
        break;
      }
      if (const std::size_t positions = raw_position_count(); positions == 0) {
        raw_selection = 0;
      } else {
        const auto last = static_cast<std::ptrdiff_t>(positions - 1);
        const std::ptrdiff_t from = std::min(static_cast<std::ptrdiff_t>(raw_selection), last);
        raw_selection = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(from + step, 0, last));
        reset_scroll_offsets();
      }
      sync_navigator_selection_with_raw();
      break;
    case Focus::Inspector:
      inspector_scroll = scrolled(inspector_scroll, step);
      break;
    case Focus::Composer:
      browse_prompt_history(step);
      break;
  }
}

void TuiState::handle_page_navigation(std::ptrdiff_t step) {
  switch (focus) {
    case Focus::Events:
      move_navigator_selection(step);
      break;
    case Focus::Transcript:
      take_over_transcript_scroll();
      transcript_scroll = scrolled(transcript_scroll, step);
      break;
    case Focus::Inspector:
      inspector_scroll = scrolled(inspector_scroll, step);
      break;
    case Focus::Composer:
      break;
  }
}

void TuiState::handle_edge_navigation(bool to_start) {
  const std::uint16_t edge_scroll = to_start ? 0 : kScrollEnd;
  switch (focus) {
    case Focus::Events: {
      const std::vector<NavigatorTarget> targets = navigator_targets();
      navigator_selection = to_start || targets.empty() ? 0 : targets.size() - 1;
      raw_selection =
          targets.empty() ? 0 : representative_position(targets[navigator_selection], transcript.size());
      reset_scroll_offsets();
      break;
    }
    case Focus::Transcript:
      if (navigator_visible) {
        scroll_transcript_to_edge(to_start);
        break;
      }
      {
        const std::size_t positions = raw_position_count();
        raw_selection = to_start || positions == 0 ? 0 : positions - 1;
      }
      reset_scroll_offsets();
      sync_navigator_selection_with_raw();
      break;
    case Focus::Inspector:
      inspector_scroll = edge_scroll;
      break;
    case Focus::Composer:
      break;
  }
}

void TuiState::browse_prompt_history(std::ptrdiff_t step) {
  if (prompt_history.empty() || step == 0) return;
  if (step < 0) {
    if (!history_cursor) {
      history_saved_text = composer;
      history_cursor = prompt_history.size() - 1;
    } else if (*history_cursor > 0) {
      --*history_cursor;
    }
    composer = prompt_history[*history_cursor];
    return;
  }
  if (!history_cursor) return;
  if (*history_cursor + 1 < prompt_history.size()) {
    ++*history_cursor;
    composer = prompt_history[*history_cursor];
    return;
  }
  history_cursor.reset();
  composer = history_saved_text.value_or(std::string());
  history_saved_text.reset();
}

}  // namespace kelvane::tui
