#include "tui/state.hpp"

#include <algorithm>
#include <utility>

#include "controller/controller.hpp"
#include "enums/enum_names.hpp"
#include "state/local_state.hpp"
#include "text/unicode.hpp"
#include "tui/view/frame.hpp"

namespace kelvane::tui {

std::optional<std::string> session_model_display_name(std::optional<std::string> recorded,
                                                      std::string_view model,
                                                      const std::vector<protocol::ModelSummary>& models) {
  if (recorded) return recorded;
  const auto found = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.id == model; });
  if (found == models.end()) return std::nullopt;
  return std::string(found->effective_display_name());
}

TuiState TuiState::with_transcript(session::SessionMetadata metadata, std::string model,
                                   std::vector<protocol::ModelSummary> models, config::SafetyMode safety_mode,
                                   config::ReasoningMode reasoning_mode,
                                   config::BusyInputMode busy_input_mode,
                                   std::vector<TranscriptEntry> transcript) {
  TuiState state;
  state.model_display_name =
      session_model_display_name(std::move(metadata.model_display_name), model, models);
  state.session_id = std::move(metadata.id);
  state.cwd = metadata.cwd.string();
  state.model = std::move(model);
  state.models = std::move(models);
  state.safety_mode = safety_mode;
  state.reasoning_mode = reasoning_mode;
  state.busy_input_mode = busy_input_mode;
  state.transcript = std::move(transcript);
  state.raw_selection = state.transcript.empty() ? 0 : state.transcript.size() - 1;
  state.navigator_selection = state.raw_selection;
  state.sync_navigator_selection_with_raw();
  return state;
}

void TuiState::push_transcript_entry(TranscriptEntry entry) {
  transcript.push_back(std::move(entry));
  raw_selection = transcript.size() - 1;
  sync_navigator_selection_with_raw();
  reset_scroll_offsets();
}

void TuiState::reset_scroll_offsets() {
  transcript_scroll = 0;
  inspector_scroll = 0;
  transcript_follow = true;
}

bool TuiState::selection_streams() const {
  // Nothing grows between turns: no need to look for the selected row.
  if (!output_entry_index && !has_live_row()) return false;
  const std::size_t positions = raw_position_count();
  if (positions == 0) return false;
  // The running tool's output entry is rewritten with every chunk.
  const auto is_output = [this](std::size_t index) { return output_entry_index == index; };
  if (!navigator_visible) {
    const std::size_t p = std::min(raw_selection, positions - 1);
    return p == transcript.size() || is_output(p);
  }
  const std::optional<NavigatorTarget> target = selected_navigator_target();
  if (!target) return false;
  if (const auto* one = std::get_if<NavigatorEntryTarget>(&*target)) return is_output(one->index);
  if (const auto* group = std::get_if<NavigatorGroupTarget>(&*target)) {
    return std::any_of(group->indices.begin(), group->indices.end(), is_output);
  }
  return true;  // the live row
}

void TuiState::take_over_transcript_scroll() {
  if (transcript_follow && selection_streams() && !screen_area.empty()) {
    transcript_scroll = transcript_end_scroll(*this, screen_area);
  }
  transcript_follow = false;
}

void TuiState::scroll_transcript_to_edge(bool to_start) {
  transcript_scroll = to_start ? 0 : kScrollEnd;
  transcript_follow = !to_start;
}

bool TuiState::has_live_row() const {
  return turn_active || !text::trim(draft_text).empty() || !pending_tool_names.empty() ||
         active_tool.has_value() || pending_approval.has_value();
}

std::vector<NavigatorTarget> TuiState::navigator_targets() const {
  std::vector<NavigatorTarget> targets;
  for (std::size_t i = 0; i < transcript.size();) {
    if (!is_background_kind(transcript[i].navigator_kind())) {
      targets.emplace_back(NavigatorEntryTarget{i});
      ++i;
      continue;
    }
    NavigatorGroupTarget group;
    while (i < transcript.size() && is_background_kind(transcript[i].navigator_kind()))
      group.indices.push_back(i++);
    targets.emplace_back(std::move(group));
  }
  if (has_live_row()) targets.emplace_back(NavigatorLiveTarget{});
  return targets;
}

// Runs for every entry added and every streamed report, so the rows are
// counted up to the position rather than built: a row starts at each entry
// that is not background and at the first entry of each background run.
void TuiState::sync_navigator_selection_with_raw() {
  const std::size_t positions = transcript.size() + (has_live_row() ? 1 : 0);
  if (positions == 0) {
    navigator_selection = 0;
    return;
  }
  const std::size_t p = std::min(raw_selection, positions - 1);
  const std::size_t scanned = std::min(p + 1, transcript.size());
  std::size_t rows_started = 0;
  bool previous_background = false;
  for (std::size_t i = 0; i < scanned; ++i) {
    const bool background = is_background_kind(transcript[i].navigator_kind());
    if (!background || !previous_background) ++rows_started;
    previous_background = background;
  }
  // The live row comes after every entry's row.
  navigator_selection = p == transcript.size() ? rows_started : rows_started - 1;
}

void TuiState::composer_push(char32_t ch) {
  completion.reset();
  text::append_utf8(composer, ch);
}

void TuiState::composer_newline() {
  completion.reset();
  composer.push_back('\n');
}

void TuiState::composer_backspace() {
  completion.reset();
  text::pop_last_char(composer);
}

bool TuiState::composer_continue_line() {
  if (composer.empty() || composer.back() != '\\') return false;
  completion.reset();
  composer.back() = '\n';
  return true;
}

void TuiState::clear_composer_input() {
  if (!composer.empty()) {
    prompt_history.push_back(composer);
    if (prompt_history.size() > kPromptHistoryLimit) prompt_history.erase(prompt_history.begin());
  }
  history_cursor.reset();
  history_saved_text.reset();
  composer.clear();
  completion.reset();
}

void TuiState::enqueue_prompt(std::string prompt) {
  queued_prompts.push_back(prompt);
  push_transcript_entry(TranscriptEntry::plain("Queued prompt", std::move(prompt)));
  status = std::to_string(queued_prompts.size()) + " prompt(s) queued";
}

void TuiState::enqueue_prompt_front(std::string prompt) {
  queued_prompts.push_front(prompt);
  push_transcript_entry(TranscriptEntry::plain(
      "Queued prompt", std::move(prompt) + "\n\nThis prompt will run next after the active turn stops."));
  status = "interrupt requested; " + std::to_string(queued_prompts.size()) + " prompt(s) queued";
}

std::optional<std::string> TuiState::pop_queued_prompt() {
  if (queued_prompts.empty()) return std::nullopt;
  std::string prompt = std::move(queued_prompts.front());
  queued_prompts.pop_front();
  return prompt;
}

std::size_t TuiState::clear_queued_prompts() {
  const std::size_t removed = queued_prompts.size();
  queued_prompts.clear();
  return removed;
}

void TuiState::record_configuration_change(std::string title, std::string status_text,
                                           std::string_view previous, std::string_view current) {
  std::string body = "Previous: ";
  body += previous;
  body += "\nCurrent: ";
  body += current;
  push_transcript_entry(TranscriptEntry::plain(std::move(title), std::move(body)));
  status = std::move(status_text);
}

void TuiState::apply_safety_mode(config::SafetyMode mode) {
  const auto previous = enums::to_string(safety_mode);
  safety_mode = mode;
  record_configuration_change("Safety mode changed", "safety mode changed", previous, enums::to_string(mode));
}

void TuiState::apply_reasoning_mode(config::ReasoningMode mode) {
  const auto previous = enums::to_string(reasoning_mode);
  reasoning_mode = mode;
  record_configuration_change("Reasoning mode changed", "reasoning mode changed", previous,
                              enums::to_string(mode));
}

void TuiState::apply_busy_input_mode(config::BusyInputMode mode) {
  const auto previous = enums::to_string(busy_input_mode);
  busy_input_mode = mode;
  record_configuration_change("Busy input mode changed", "busy input mode changed", previous,
                              enums::to_string(mode));
}

void TuiState::apply_interaction_mode(config::InteractionMode mode) {
  const auto previous = enums::to_string(interaction_mode);
  interaction_mode = mode;
  record_configuration_change("Interaction mode changed", "interaction mode changed", previous,
                              enums::to_string(mode));
}

void TuiState::apply_model_change(protocol::ModelSummary new_model) {
  const std::string previous = format_current_model_label(model, model_display_name);
  model = new_model.id;
  model_display_name = std::string(new_model.effective_display_name());
  record_configuration_change("Model changed", "model changed", previous,
                              format_current_model_label(model, model_display_name));
}

void TuiState::cycle_focus() {
  switch (focus) {
    case Focus::Events:
      focus = Focus::Transcript;
      break;
    case Focus::Transcript:
      focus = Focus::Inspector;
      break;
    case Focus::Inspector:
      focus = Focus::Composer;
      break;
    case Focus::Composer:
      focus = navigator_visible ? Focus::Events : Focus::Transcript;
      break;
  }
}

std::string format_current_model_label(std::string_view model_id,
                                       const std::optional<std::string>& display_name) {
  if (display_name && !text::trim(*display_name).empty() && *display_name != model_id) {
    return *display_name + " (" + std::string(model_id) + ")";
  }
  return std::string(model_id);
}

state::LocalState controller_state(const controller::Controller& controller) {
  return controller.local_state();
}

}  // namespace kelvane::tui
