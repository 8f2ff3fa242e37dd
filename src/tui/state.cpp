/*
 * Keeps the parts of the interface state in step when a session is loaded, an entry is added, a
 * mode changes or an approval is answered. Most changes end in push_transcript_entry, which
 * appends the entry, selects it and resets the scrolling. Two selections run side by side:
 * raw_selection counts entries, while navigator_selection counts rows in which a run of background
 * entries is one. sync_navigator_selection_with_raw derives the second from the first and has to
 * follow each change of the entries or of raw_selection. A live row may come after the last entry
 * in both counts.
 */
#include "tui/state.hpp"

#include <algorithm>
#include <utility>

#include "controller/controller.hpp"
#include "enums/enum_names.hpp"
#include "session/record/session_event.hpp"
#include "session/store/history_limits.hpp"
#include "state/local_state.hpp"
#include "text/unicode.hpp"
#include "tui/transcript/resume_recap.hpp"
#include "tui/transcript/transcript_from_events.hpp"
#include "tui/view/frame.hpp"

namespace kelvane::tui {

TuiState::TuiState() = default;
TuiState::TuiState(TuiState&&) noexcept = default;
TuiState& TuiState::operator=(TuiState&&) noexcept = default;
TuiState::~TuiState() = default;

std::optional<std::string> session_model_display_name(std::optional<std::string> recorded,
                                                      std::string_view model,
                                                      const std::vector<protocol::ModelSummary>& models) {
  // A name recorded with the session wins over the catalogue; a model missing from the catalogue
  // gets no name.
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
  // The name has to be looked up first, because `model` and `models` are moved away further down.
  state.session.model_display_name =
      session_model_display_name(std::move(metadata.model_display_name), model, models);
  state.session.id = std::move(metadata.id);
  state.session.cwd = metadata.cwd.string();
  state.session.model = std::move(model);
  state.session.models = std::move(models);
  state.modes.safety = safety_mode;
  state.modes.reasoning = reasoning_mode;
  state.modes.busy_input = busy_input_mode;
  state.transcript.entries = std::move(transcript);
  // Selects the last entry; the test for an empty transcript keeps the subtraction from wrapping
  // round.
  state.transcript.raw_selection = state.transcript.entries.empty() ? 0 : state.transcript.entries.size() - 1;
  state.transcript.navigator_selection = state.transcript.raw_selection;
  state.sync_navigator_selection_with_raw();
  return state;
}

TuiState TuiState::new_with_busy_input_mode(session::SessionMetadata metadata, std::string model,
                                            std::vector<protocol::ModelSummary> models,
                                            config::SafetyMode safety_mode,
                                            config::ReasoningMode reasoning_mode,
                                            config::BusyInputMode busy_input_mode,
                                            std::span<const session::SessionEvent> events) {
  return with_transcript(std::move(metadata), std::move(model), std::move(models), safety_mode,
                         reasoning_mode, busy_input_mode, transcript_from_events(events));
}

void TuiState::load_session(session::SessionMetadata metadata, std::vector<session::SessionEvent> events) {
  // Taken from the stored events now, but pushed only at the end, once the entries and the
  // selection belong to the new session.
  const std::optional<std::string> recap = resume_recap_from_events(events);

  session.id = std::move(metadata.id);
  session.cwd = metadata.cwd.string();
  // Must be set before the name is looked up, since the lookup reads session.model. The catalogue
  // in session.models is kept across sessions.
  session.model = std::move(metadata.model);
  session.model_display_name =
      session_model_display_name(std::move(metadata.model_display_name), session.model, session.models);
  session.profile_state = repo_profile::ProfileState::Missing;
  session.profile_workflow_count = 0;
  // Events that hold no interaction mode leave the present one in force.
  if (const auto mode = session::latest_interaction_mode(events)) modes.interaction = *mode;

  transcript.entries = transcript_from_events(events);
  transcript.raw_selection = transcript.entries.empty() ? 0 : transcript.entries.size() - 1;

  // The turn is reset before the navigator is synced below, because its activity decides whether
  // there is a live row to count.
  turn.start_over();

  // What was queued or could be recalled belongs to the session being left, and must not run in
  // the new one.
  composer.recall_prompt.reset();
  composer.queued_prompts.clear();
  composer.completion.reset();

  transcript.reset_scroll_offsets();
  status = "loaded saved session";
  view.navigator_visible = false;
  view.focus = Focus::Transcript;
  transcript.navigator_selection = transcript.raw_selection;
  sync_navigator_selection_with_raw();
  view.expanded = ExpandedView::Closed;

  pickers.model.reset();
  pickers.session.reset();

  // As an ordinary push it also moves the selection to the recap, the last entry.
  if (recap) push_transcript_entry(plain_entry("Resume recap", *recap));
}

// The selection jumps to the new entry even if the user had chosen an older one. The sync needs
// the entry in place and raw_selection set, so it comes after both.
void TuiState::push_transcript_entry(TranscriptEntry entry) {
  transcript.entries.push_back(std::move(entry));
  transcript.raw_selection = transcript.entries.size() - 1;
  sync_navigator_selection_with_raw();
  transcript.reset_scroll_offsets();
}

bool TuiState::selection_streams() const {
  // Nothing grows between turns: no need to look for the selected row.
  if (!turn.output_entry_index && !has_live_row()) return false;
  const std::size_t positions = raw_position_count();
  if (positions == 0) return false;
  // The running tool's output entry is rewritten with every chunk.
  const auto is_output = [this](std::size_t index) { return turn.output_entry_index == index; };
  if (!view.navigator_visible) {
    // Clamped because raw_selection may lie beyond the end, for instance after the live row has
    // gone. With 5 entries and a live row there are 6 positions, and position 5 is the live row.
    const std::size_t p = std::min(transcript.raw_selection, positions - 1);
    return p == transcript.entries.size() || is_output(p);
  }
  const std::optional<NavigatorTarget> target = selected_navigator_target();
  if (!target) return false;
  if (const auto* one = std::get_if<NavigatorEntryTarget>(&*target)) return is_output(one->index);
  if (const auto* group = std::get_if<NavigatorGroupTarget>(&*target)) {
    // A group counts as growing when any of its entries is the running tool's output.
    return std::any_of(group->indices.begin(), group->indices.end(), is_output);
  }
  return true;  // the live row
}

void TuiState::take_over_transcript_scroll() {
  // While the view follows a growing selection, the stored offset need not be the one in use, so
  // the end is worked out for the present screen first. Without a screen area there is nothing to
  // measure, and the offset stays.
  if (transcript.follow && selection_streams() && !view.screen_area.empty()) {
    transcript.scroll = transcript_end_scroll(*this, view.screen_area);
  }
  transcript.follow = false;
}

bool TuiState::has_live_row() const { return turn.has_activity() || approvals.pending.has_value(); }

// For the kinds plain, background, background, plain this gives entry 0, the group of 1 and 2, and
// entry 3, with the live row last if there is one. The row count in
// sync_navigator_selection_with_raw must follow the same grouping.
std::vector<NavigatorTarget> TuiState::navigator_targets() const {
  const std::vector<TranscriptEntry>& entries = transcript.entries;
  std::vector<NavigatorTarget> targets;
  for (std::size_t i = 0; i < entries.size();) {
    if (!is_background_kind(entries[i].navigator_kind())) {
      targets.emplace_back(NavigatorEntryTarget{i});
      ++i;
      continue;
    }
    // The entry at `i` is known to be background, so the group gets at least one index and the
    // outer loop moves on.
    NavigatorGroupTarget group;
    while (i < entries.size() && is_background_kind(entries[i].navigator_kind()))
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
  const std::vector<TranscriptEntry>& entries = transcript.entries;
  const std::size_t positions = entries.size() + (has_live_row() ? 1 : 0);
  if (positions == 0) {
    transcript.navigator_selection = 0;
    return;
  }
  const std::size_t p = std::min(transcript.raw_selection, positions - 1);
  // Takes in the selected entry itself, but stops at the last entry when the live row is selected.
  const std::size_t scanned = std::min(p + 1, entries.size());
  std::size_t rows_started = 0;
  bool previous_background = false;
  for (std::size_t i = 0; i < scanned; ++i) {
    const bool background = is_background_kind(entries[i].navigator_kind());
    // With plain, background, background, plain and raw_selection 2, three entries are scanned and
    // two rows start, so the selected row is 1. With the live row selected, all four are scanned,
    // three rows start and the row is 3.
    if (!background || !previous_background) ++rows_started;
    previous_background = background;
  }
  // The live row comes after every entry's row.
  transcript.navigator_selection = p == entries.size() ? rows_started : rows_started - 1;
}

void TuiState::enqueue_prompt(std::string prompt) {
  // The queue takes a copy, since the transcript entry takes over the string in the next line.
  composer.queued_prompts.push_back(prompt);
  push_transcript_entry(plain_entry("Queued prompt", std::move(prompt)));
  status = std::to_string(composer.queued_prompts.size()) + " prompt(s) queued";
}

void TuiState::enqueue_prompt_front(std::string prompt) {
  // Goes ahead of all waiting prompts, so of two such prompts the later one stands first. The
  // added sentence is only in the transcript; the queue holds the prompt as given.
  composer.queued_prompts.push_front(prompt);
  push_transcript_entry(plain_entry(
      "Queued prompt", std::move(prompt) + "\n\nThis prompt will run next after the active turn stops."));
  status = "interrupt requested; " + std::to_string(composer.queued_prompts.size()) + " prompt(s) queued";
}

// Shared by all mode and model changes. It does not compare the two values, so choosing the
// current one again is recorded too.
void TuiState::record_configuration_change(std::string title, std::string status_text,
                                           std::string_view previous, std::string_view current) {
  std::string body = "Previous: ";
  body += previous;
  body += "\nCurrent: ";
  body += current;
  push_transcript_entry(plain_entry(std::move(title), std::move(body)));
  status = std::move(status_text);
}

void TuiState::apply_safety_mode(config::SafetyMode mode) {
  // Read before the assignment, or the entry would show the new mode twice; the other mode setters
  // do the same.
  const auto previous = enums::to_string(modes.safety);
  modes.safety = mode;
  record_configuration_change("Safety mode changed", "safety mode changed", previous, enums::to_string(mode));
}

void TuiState::apply_reasoning_mode(config::ReasoningMode mode) {
  const auto previous = enums::to_string(modes.reasoning);
  modes.reasoning = mode;
  record_configuration_change("Reasoning mode changed", "reasoning mode changed", previous,
                              enums::to_string(mode));
}

void TuiState::apply_busy_input_mode(config::BusyInputMode mode) {
  const auto previous = enums::to_string(modes.busy_input);
  modes.busy_input = mode;
  record_configuration_change("Busy input mode changed", "busy input mode changed", previous,
                              enums::to_string(mode));
}

void TuiState::apply_interaction_mode(config::InteractionMode mode) {
  const auto previous = enums::to_string(modes.interaction);
  modes.interaction = mode;
  record_configuration_change("Interaction mode changed", "interaction mode changed", previous,
                              enums::to_string(mode));
}

void TuiState::apply_model_change(protocol::ModelSummary new_model) {
  // A label of its own, built before the fields it is made from are overwritten.
  const std::string previous = format_current_model_label(session.model, session.model_display_name);
  session.model = new_model.id;
  session.model_display_name = std::string(new_model.effective_display_name());
  record_configuration_change("Model changed", "model changed", previous,
                              format_current_model_label(session.model, session.model_display_name));
}

void TuiState::enqueue_approval(ApprovalEnvelope envelope) {
  approvals.enqueue(PendingApproval::from_envelope(std::move(envelope)));
  status = "approval required";
}

void TuiState::resolve_approval(bool approved) {
  // Taking the approval out first leaves an answer with no dialog shown without effect: nothing is
  // sent or recorded.
  std::optional<PendingApproval> answered = approvals.take_shown();
  if (!answered) return;
  // A request whose turn stopped waiting (time-out, cancellation) no longer
  // has anyone to hear the answer: it is recorded, but not as granted.
  const bool delivered = answered->responder.send(approved);
  std::string body = answered->request.detail_text();
  if (!delivered) body += "\n\nThe request was no longer awaited; this answer reached no one.";
  push_transcript_entry(plain_entry(approved ? "Approval approved" : "Approval denied", std::move(body)));
  if (!delivered) {
    status = "approval expired";
  } else {
    status = approved ? "approval granted" : "approval denied";
  }
  // Comes last, so the entry for this answer is written before the next request takes the dialog.
  approvals.show_next();
}

std::string format_current_model_label(std::string_view model_id,
                                       const std::optional<std::string>& display_name) {
  // A name is shown only if it tells more than the id: "Fast" for "m-1" gives "Fast (m-1)", while
  // a blank name or one equal to the id gives "m-1".
  if (display_name && !text::trim(*display_name).empty() && *display_name != model_id) {
    return *display_name + " (" + std::string(model_id) + ")";
  }
  return std::string(model_id);
}

state::LocalState controller_state(const controller::Controller& controller) {
  return controller.local_state();
}

}  // namespace kelvane::tui
