/*
 * Builds the titled, styled lines shown for the current selection and for the Inspector's Status
 * and Diff tabs. With the navigator visible, the selection is a navigator target (one entry, a
 * background group or the live draft); with it hidden, it is the raw transcript position. The
 * Selection tab resolves it through the same function as the transcript pane, while the Diff tab
 * repeats the choice to collect patch text. The state is only read, and each transcript index is
 * checked against the number of entries before it is used, because selections and targets are held
 * apart from the entries.
 */
#include "tui/view/inspector.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "enums/enum_names.hpp"
#include "text/words.hpp"
#include "theme/theme.hpp"
#include "tui/state.hpp"
#include "tui/transcript/resume_recap.hpp"
#include "tui/view/entry_detail.hpp"
#include "tui/view/live_progress.hpp"
#include "tui/view/navigator.hpp"

namespace kelvane::tui {

namespace {

// Printed for an absent value, so that a Status row still appears when its field is unset.
constexpr std::string_view kNone = "none";

// The nested braces make one line of one unstyled span. The Inspector's Selection tab gets this
// too, title included, since it shares the resolver.
PaneContent no_selection_content() { return PaneContent("Transcript", {{{"No event selected.", {}}}}); }

// Takes `more` by value so that its lines can be moved instead of copied; a caller holding a named
// vector hands it over with std::move, as the Context section does.
void append_lines(std::vector<StyledLine>& lines, std::vector<StyledLine> more) {
  lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

std::string or_none(const std::optional<std::string>& value) { return value ? *value : std::string(kNone); }

// An empty list reads "none" rather than leaving the row blank; two items "a" and "b" give "a, b".
std::string joined_or_none(const std::vector<std::string>& items) {
  return items.empty() ? std::string(kNone) : text::join(items, ", ");
}

// One item of the background group view: its sections follow each other
// without the blank lines of the single-entry detail.
void append_group_item(std::vector<StyledLine>& lines, const TranscriptEntry& entry, std::size_t number,
                       bool compact) {
  // The group view also adds a blank line after each item that has a successor, so two blank lines
  // part neighbouring items, but only one separates the first item from the "Included events"
  // heading.
  lines.emplace_back();
  lines.push_back({{fmt::format("--- background item {} ---", number), theme::subtle_text_style()}});
  theme::Style bold;
  bold.bold = true;
  lines.push_back({{entry.heading(), bold}});
  const NavigatorKind kind = entry.navigator_kind();
  lines.push_back(detail_badge_line(navigator_kind_badge_label(kind), entry.navigator_badge_style(),
                                    navigator_kind_heading(kind)));
  // Each of the three sections brings its own heading and is left out whole when it has no
  // content, so no heading stands alone. The same summary is passed on to the body lookup below.
  const std::string summary = entry.navigator_summary();
  if (!summary.empty()) {
    lines.push_back(section_heading_line("Summary"));
    append_lines(lines, styled_lines_from_text(summary, false));
  }
  if (const std::optional<std::string> body = entry_detail_body_text(entry, summary, compact)) {
    lines.push_back(section_heading_line(entry_detail_body_section_label(entry.title)));
    append_lines(lines, styled_lines_from_text(*body, false));
  }
  if (std::vector<StyledLine> context = entry_context_lines(entry); !context.empty()) {
    lines.push_back(section_heading_line("Context"));
    append_lines(lines, std::move(context));
  }
}

PaneContent background_group_content(const std::vector<TranscriptEntry>& transcript,
                                     const std::vector<std::size_t>& indices, bool compact) {
  std::vector<StyledLine> lines;
  lines.push_back(
      detail_badge_line(" OPS ", theme::badge_style(theme::muted_color()), "Background activity"));
  lines.emplace_back();
  lines.push_back(section_heading_line("Summary"));
  lines.push_back({{background_group_summary(transcript, indices), {}}});
  lines.emplace_back();
  lines.push_back(section_heading_line("Included events"));
  // Items are numbered by their place in `indices`, not by how many were printed. With 50 entries,
  // the indices {4, 99, 6} show items 1 and 3, while the title still counts 3 events.
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] >= transcript.size()) continue;
    append_group_item(lines, transcript[indices[k]], k + 1, compact);
    if (k + 1 < indices.size()) lines.emplace_back();
  }
  return PaneContent(fmt::format("Background events ({})", indices.size()), std::move(lines));
}

PaneContent entry_content(const TranscriptEntry& entry, bool compact) {
  return PaneContent(entry.heading(), entry_detail_lines(entry, compact));
}

// Without a `default`, compilers can warn when a new focus value is not handled; the return after
// the switch then serves Composer and keeps every path returning a value.
std::string_view focus_label(Focus focus) {
  switch (focus) {
    case Focus::Events:
      return "events";
    case Focus::Transcript:
      return "transcript";
    case Focus::Inspector:
      return "inspector";
    case Focus::Composer:
      break;
  }
  return "composer";
}

// "Attempt" of the Status tab: "2 / 5", "2", or none.
std::string attempt_text(const std::optional<LiveProgressState>& progress) {
  // The attempt number is required: a known retry limit without it still reads "none".
  if (!progress || !progress->attempt) return std::string(kNone);
  if (!progress->max_retries) return std::to_string(*progress->attempt);
  return fmt::format("{} / {}", *progress->attempt, *progress->max_retries);
}

PaneContent status_content(const TuiState& state, std::chrono::steady_clock::time_point now) {
  const std::optional<LiveProgressState>& progress = state.turn.live_progress;
  // Picks one optional string of the progress report through a member pointer. A missing report
  // and a report without that field both read "none", so the rows below need no checks of their
  // own.
  const auto progress_field = [&](const std::optional<std::string> client::StreamProgress::*field) {
    return progress ? or_none((*progress).*field) : std::string(kNone);
  };
  std::optional<std::string> retry_in;
  // Stays empty when there is no report, no announced delay or the delay has passed; the row then
  // reads "none".
  if (progress) retry_in = retry_time_left(*progress, now);
  // Zero stands both for a turn without a trace and for a trace that carries no depth.
  const std::uint64_t depth = state.turn.trace ? state.turn.trace->recursive_depth.value_or(0) : 0;

  std::vector<StyledLine> lines;
  lines.push_back(metadata_line(
      "Model", format_current_model_label(state.session.model, state.session.model_display_name)));
  lines.push_back(metadata_line("Safety", std::string(enums::to_string(state.modes.safety))));
  lines.push_back(metadata_line("Reasoning", std::string(enums::to_string(state.modes.reasoning))));
  lines.push_back(metadata_line("Session", state.session.id));
  lines.push_back(metadata_line("CWD", state.session.cwd));
  lines.push_back(metadata_line("Busy", state.turn.active ? "yes" : "no"));
  lines.push_back(metadata_line("Stage", std::string(turn_stage_label(state.turn.stage))));
  lines.push_back(metadata_line("Last", state.status));
  lines.push_back(metadata_line("Phase", std::string(phase_label(state))));
  lines.push_back(metadata_line("Request", progress_field(&client::StreamProgress::request_id)));
  lines.push_back(metadata_line("Scheduler", progress_field(&client::StreamProgress::status)));
  lines.push_back(metadata_line("Milestone", progress_field(&client::StreamProgress::milestone)));
  lines.push_back(metadata_line("Queue", progress_field(&client::StreamProgress::queue_summary)));
  lines.push_back(metadata_line("Attempt", attempt_text(progress)));
  lines.push_back(metadata_line("Retry in", or_none(retry_in)));
  lines.push_back(metadata_line(
      "Repo profile", fmt::format("{} ({} checks)", profile_state_label(state.session.profile_state),
                                  state.session.profile_workflow_count)));
  lines.push_back(metadata_line(
      "Model pass", state.turn.model_pass ? std::to_string(*state.turn.model_pass) : std::string(kNone)));
  lines.push_back(metadata_line("Pending tool", joined_or_none(state.turn.pending_tool_names)));
  lines.push_back(metadata_line("Active tool", or_none(state.turn.active_tool)));
  lines.push_back(metadata_line("Active depth", std::to_string(depth)));
  lines.push_back(metadata_line("Active child", or_none(state.turn.active_child)));
  lines.push_back(metadata_line("Active handles", joined_or_none(state.turn.handle_ids)));
  lines.push_back(metadata_line("Focus", std::string(focus_label(state.view.focus))));
  return PaneContent("Status", std::move(lines));
}

// The patch text of the selection, if any.
std::optional<std::string> selected_diff(const TuiState& state) {
  // Follows the same selection rule as the entry content, so the Diff tab and the transcript pane
  // speak of the same entry. On the live row `entry` is null, which means no patch.
  if (!state.view.navigator_visible) {
    const TranscriptEntry* entry = selected_transcript(state);
    return entry ? entry->diff : std::nullopt;
  }
  // The local `target` owns the variant that the `get_if` pointers below point into, so it has to
  // outlive them.
  const std::optional<NavigatorTarget> target = state.selected_navigator_target();
  if (!target) return std::nullopt;
  const std::vector<TranscriptEntry>& transcript = state.transcript.entries;
  if (const auto* one = std::get_if<NavigatorEntryTarget>(&*target)) {
    return one->index < transcript.size() ? transcript[one->index].diff : std::nullopt;
  }
  const auto* group = std::get_if<NavigatorGroupTarget>(&*target);
  // Neither an entry nor a group leaves the running turn's draft, which has no patch.
  if (group == nullptr) return std::nullopt;
  std::vector<std::string> pieces;
  for (const std::size_t i : group->indices) {
    if (i >= transcript.size() || !transcript[i].diff) continue;
    // The "==" heading depends on the size of the group, not on the number of patches found: a
    // group of three with a single patch still names the entry it came from, while a group of one
    // shows the bare patch.
    pieces.push_back(group->indices.size() == 1
                         ? *transcript[i].diff
                         : fmt::format("== {} ==\n{}", transcript[i].heading(), *transcript[i].diff));
  }
  // Returning nothing, rather than an empty text, lets the Diff tab show its "No diff available"
  // line.
  if (pieces.empty()) return std::nullopt;
  return text::join(pieces, "\n\n");
}

PaneContent diff_content(const TuiState& state) {
  if (const std::optional<std::string> diff = selected_diff(state)) {
    return PaneContent("Diff", styled_lines_from_text(*diff, true));
  }
  return PaneContent("Diff", {{{"No diff available for this event.", {}}}});
}

}  // namespace

// The pointer refers into the state's entry vector, so it must not be kept across a change to the
// transcript.
const TranscriptEntry* selected_transcript(const TuiState& state) {
  const std::vector<TranscriptEntry>& entries = state.transcript.entries;
  const std::size_t positions = state.raw_position_count();
  if (positions == 0) return nullptr;
  // A selection past the end counts as the last position. With 3 entries and a live row there are
  // 4 positions, so a selection of 9 becomes 3, which equals the number of entries and therefore
  // means the live row.
  const std::size_t p = std::min(state.transcript.raw_selection, positions - 1);
  if (p >= entries.size()) return nullptr;  // the live row
  return &entries[p];
}

// Reads the clock once and takes the draft whole, through the default of `draft_lines`.
PaneContent selected_entry_content_with_options(const TuiState& state, bool compact) {
  return selected_entry_content_with_options(state, compact, std::chrono::steady_clock::now());
}

PaneContent selected_entry_content_with_options(const TuiState& state, bool compact,
                                                std::chrono::steady_clock::time_point now,
                                                std::size_t draft_lines) {
  const std::vector<TranscriptEntry>& entries = state.transcript.entries;
  if (!state.view.navigator_visible) {
    const std::size_t positions = state.raw_position_count();
    // `has_live_row()` is tested first on purpose: it guarantees at least one position, so
    // `positions - 1` cannot wrap around to a huge value.
    if (state.has_live_row() && std::min(state.transcript.raw_selection, positions - 1) == entries.size()) {
      return draft_pane_content(state, now, draft_lines);
    }
    if (const TranscriptEntry* entry = selected_transcript(state)) return entry_content(*entry, compact);
    return no_selection_content();
  }
  const std::optional<NavigatorTarget> target = state.selected_navigator_target();
  if (!target) return no_selection_content();
  if (const auto* one = std::get_if<NavigatorEntryTarget>(&*target)) {
    if (one->index >= entries.size()) return no_selection_content();
    return entry_content(entries[one->index], compact);
  }
  if (const auto* group = std::get_if<NavigatorGroupTarget>(&*target)) {
    // A group of one is shown as ordinary entry detail under a "Background event" title. If its
    // only index is out of range, it falls through to the group view, which skips that index.
    if (group->indices.size() == 1 && group->indices.front() < entries.size()) {
      const TranscriptEntry& entry = entries[group->indices.front()];
      return PaneContent("Background event: " + entry.heading(), entry_detail_lines(entry, compact));
    }
    return background_group_content(entries, group->indices, compact);
  }
  // The target is neither an entry nor a group, so it is the running turn's draft.
  return draft_pane_content(state, now, draft_lines);
}

// Repeats the draft test of `selected_entry_content_with_options`. Change both together, or the
// parts could be returned for a selection that shows something else.
std::optional<DraftPaneParts> selected_draft_parts(const TuiState& state,
                                                   std::chrono::steady_clock::time_point now,
                                                   std::size_t draft_lines) {
  if (!state.view.navigator_visible) {
    const std::size_t positions = state.raw_position_count();
    // As there, the live row check has to come before `positions - 1`, which would wrap around
    // with no positions.
    if (!state.has_live_row() ||
        std::min(state.transcript.raw_selection, positions - 1) != state.transcript.entries.size())
      return std::nullopt;
  } else {
    const std::optional<NavigatorTarget> target = state.selected_navigator_target();
    // Recognises the draft by exclusion; a further kind of target would count as the draft here
    // until it is added to this test.
    if (!target || std::holds_alternative<NavigatorEntryTarget>(*target) ||
        std::holds_alternative<NavigatorGroupTarget>(*target))
      return std::nullopt;
  }
  return draft_pane_parts(state, now, draft_lines);
}

std::optional<DraftPaneParts> inspector_draft_parts(const TuiState& state,
                                                    std::chrono::steady_clock::time_point now) {
  if (state.view.inspector_tab != InspectorTab::Selection) return std::nullopt;
  return selected_draft_parts(state, now);
}

PaneContent inspector_content_with_options(const TuiState& state, bool compact) {
  return inspector_content_with_options(state, compact, std::chrono::steady_clock::now());
}

// `compact` matters to the Selection tab alone, and `now` to Status and Selection; the Diff tab
// uses neither.
PaneContent inspector_content_with_options(const TuiState& state, bool compact,
                                           std::chrono::steady_clock::time_point now) {
  switch (state.view.inspector_tab) {
    case InspectorTab::Status:
      return status_content(state, now);
    case InspectorTab::Selection:
      return selected_entry_content_with_options(state, compact, now);
    case InspectorTab::Diff:
      break;
  }
  return diff_content(state);
}

// Shown in the Status tab beside the workflow count, for instance "learned (4 checks)". Missing
// shares the final return with values outside the enumeration.
std::string_view profile_state_label(repo_profile::ProfileState state) {
  switch (state) {
    case repo_profile::ProfileState::Missing:
      break;
    case repo_profile::ProfileState::Fresh:
      return "learned";
    case repo_profile::ProfileState::Stale:
      return "stale";
  }
  return "missing";
}

}  // namespace kelvane::tui
