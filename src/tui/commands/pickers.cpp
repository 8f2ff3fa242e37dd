#include "tui/commands/pickers.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "session/store/history_limits.hpp"
#include "session/store/session_handle.hpp"
#include "session/store/session_lock.hpp"
#include "session/store/session_store.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
#include "tui/commands/command_support.hpp"
#include "tui/transcript/transcript_from_events.hpp"

namespace kelvane::tui {
namespace {

std::size_t filtered_row_count(const ModelPickerState& picker) { return picker.filtered_models().size(); }
std::size_t filtered_row_count(const SessionPickerState& picker) { return picker.filtered_sessions().size(); }

template <class Picker>
void push_filter_char(std::optional<Picker>& picker, char32_t ch) {
  if (!picker) return;
  text::append_utf8(picker->filter, ch);
  picker->selected = 0;
}

template <class Picker>
void pop_filter_char(std::optional<Picker>& picker) {
  if (!picker) return;
  text::pop_last_char(picker->filter);
  picker->selected = 0;
}

// The selection may point past a list a filter edit shortened; it is read
// as the last row, and moves start from there.
template <class Picker>
void move_picker_selection(std::optional<Picker>& picker, std::ptrdiff_t step) {
  if (!picker) return;
  const std::size_t rows = filtered_row_count(*picker);
  if (rows == 0) {
    picker->selected = 0;
    return;
  }
  const std::size_t current = std::min(picker->selected, rows - 1);
  if (step < 0) {
    // Negated one short of the step, so that the most negative step fits.
    const std::size_t back = static_cast<std::size_t>(-(step + 1)) + 1;
    picker->selected = back > current ? 0 : current - back;
  } else {
    const auto forward = static_cast<std::size_t>(step);
    picker->selected = forward >= rows - 1 - current ? rows - 1 : current + forward;
  }
}

template <class Picker>
void select_last_row(std::optional<Picker>& picker) {
  if (!picker) return;
  const std::size_t rows = filtered_row_count(*picker);
  picker->selected = rows == 0 ? 0 : rows - 1;
}

template <class Row>
const Row* highlighted_row(const std::vector<const Row*>& rows, std::size_t selected) {
  return rows.empty() ? nullptr : rows[std::min(selected, rows.size() - 1)];
}

constexpr std::ptrdiff_t kToFirstRow = std::numeric_limits<std::ptrdiff_t>::min();

/// What a key asks of an open picker; the same for both pickers.
struct PickerKeyAction {
  enum class Kind : std::uint8_t { Ignore, Push, Backspace, Move, Last, Close, Choose };
  Kind kind = Kind::Ignore;
  char32_t ch = 0;
  std::ptrdiff_t step = 0;
};

PickerKeyAction picker_key_action(const term::KeyEvent& key) {
  using Kind = PickerKeyAction::Kind;
  switch (key.code) {
    case term::KeyCode::Char:
      // Shift and Alt still type; Control chords are not text.
      if ((key.mods & term::kControl) != 0) return {};
      return {Kind::Push, key.ch, 0};
    case term::KeyCode::Backspace:
      return {Kind::Backspace};
    case term::KeyCode::Up:
      return {Kind::Move, 0, -1};
    case term::KeyCode::Down:
      return {Kind::Move, 0, 1};
    case term::KeyCode::PageUp:
      return {Kind::Move, 0, -10};
    case term::KeyCode::PageDown:
      return {Kind::Move, 0, 10};
    case term::KeyCode::Home:
      return {Kind::Move, 0, kToFirstRow};
    case term::KeyCode::End:
      return {Kind::Last};
    case term::KeyCode::Esc:
      return {Kind::Close};
    case term::KeyCode::Enter:
      return {Kind::Choose};
    default:
      return {};
  }
}

/// Applies the editing and moving keys to `picker`; true for Enter, which
/// the caller answers.
template <class Picker>
bool apply_picker_key(std::optional<Picker>& picker, const term::KeyEvent& key) {
  const PickerKeyAction action = picker_key_action(key);
  switch (action.kind) {
    case PickerKeyAction::Kind::Push:
      push_filter_char(picker, action.ch);
      break;
    case PickerKeyAction::Kind::Backspace:
      pop_filter_char(picker);
      break;
    case PickerKeyAction::Kind::Move:
      move_picker_selection(picker, action.step);
      break;
    case PickerKeyAction::Kind::Last:
      select_last_row(picker);
      break;
    case PickerKeyAction::Kind::Close:
      picker.reset();
      break;
    case PickerKeyAction::Kind::Choose:
      return true;
    case PickerKeyAction::Kind::Ignore:
      break;
  }
  return false;
}

void choose_model(LoopContext& ctx) {
  TuiState& state = ctx.state;
  const std::optional<protocol::ModelSummary> chosen = state.pickers.selected_model();
  if (!chosen || chosen->id == state.session.model) return;
  const std::string previous_model = state.session.model;
  const std::optional<std::string> previous_name = state.session.model_display_name;
  const std::string name(chosen->effective_display_name());
  ctx.controller.set_model(chosen->id);
  ending_interface_on_error([&] { ctx.session.update_model(chosen->id, name); });
  append_session_event(ctx, session::SessionEvent::ModelChanged{time::now_utc(), previous_model,
                                                                previous_name, chosen->id, name});
  state.apply_model_change(*chosen);
}

void switch_session(LoopContext& ctx) {
  TuiState& state = ctx.state;
  const std::optional<std::string> id = state.pickers.selected_session_id();
  if (!id) return;
  if (state.turn.active) {
    // A queued prompt may have started while the picker was open. Switching
    // now would leave that turn writing to a session the view no longer
    // shows, and its reports would land in the other session's transcript.
    state.push_transcript_entry(plain_entry("Session switch skipped", std::string(kTurnRunningBody)));
    return;
  }
  session::LoadedSession loaded = ctx.store.load(*id);
  try {
    loaded.handle.hold();
  } catch (const Error& e) {
    // Another process works on it: two writers would interleave their
    // turns in one log.
    if (e.find<session::SessionInUse>() == nullptr) throw;
    state.push_transcript_entry(plain_entry("Session switch skipped", e.what()));
    return;
  }
  ctx.controller.set_model(loaded.metadata.model);
  if (const auto mode = session::latest_interaction_mode(loaded.events))
    ctx.controller.set_interaction_mode(*mode);
  // From here on prompts, commands and cancellations write to the loaded
  // session, now marked as ours. The previous one is given up to other
  // processes but not closed: the start-up closes the one it opened.
  ctx.session.release();
  ctx.session = loaded.handle;
  state.load_session(std::move(loaded.metadata), std::move(loaded.events));
  state.session.refresh_profile_status(ctx.controller.config().paths);
}

}  // namespace

PickerState::PickerState() = default;
PickerState::PickerState(PickerState&&) noexcept = default;
PickerState& PickerState::operator=(PickerState&&) noexcept = default;
PickerState::~PickerState() = default;

void PickerState::open_model(const std::vector<protocol::ModelSummary>& models, std::string_view current) {
  // By id, ties in catalogue order. The order is found over positions, so
  // that the sort moves numbers and each model is copied once.
  std::vector<std::size_t> order(models.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&models](std::size_t a, std::size_t b) {
    const int c = models[a].id.compare(models[b].id);
    return c < 0 || (c == 0 && a < b);
  });
  ModelPickerState picker;
  picker.models.reserve(models.size());
  for (const std::size_t i : order) picker.models.push_back(models[i]);
  const auto found = std::find_if(picker.models.begin(), picker.models.end(),
                                  [&](const protocol::ModelSummary& m) { return m.id == current; });
  picker.selected =
      found == picker.models.end() ? 0 : static_cast<std::size_t>(found - picker.models.begin());
  model = std::move(picker);
}

void PickerState::open_session(std::vector<session::SessionMetadata> sessions) {
  // Most recently updated first, ties in listing order; sorted by position,
  // so that the sort moves numbers and each session moves once.
  std::vector<std::size_t> order(sessions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&sessions](std::size_t a, std::size_t b) {
    if (sessions[a].updated_at > sessions[b].updated_at) return true;
    if (sessions[b].updated_at > sessions[a].updated_at) return false;
    return a < b;
  });
  std::vector<session::SessionMetadata> sorted;
  sorted.reserve(sessions.size());
  for (const std::size_t i : order) sorted.push_back(std::move(sessions[i]));
  session = SessionPickerState{"", std::move(sorted), 0};
}

void PickerState::close_model() { model.reset(); }
void PickerState::close_session() { session.reset(); }

std::optional<protocol::ModelSummary> PickerState::selected_model() const {
  if (!model) return std::nullopt;
  const protocol::ModelSummary* row = highlighted_row(model->filtered_models(), model->selected);
  if (row == nullptr) return std::nullopt;
  return *row;
}

std::optional<std::string> PickerState::selected_session_id() const {
  if (!session) return std::nullopt;
  const session::SessionMetadata* row = highlighted_row(session->filtered_sessions(), session->selected);
  if (row == nullptr) return std::nullopt;
  return row->id;
}

void handle_model_picker_key(LoopContext& ctx, const term::KeyEvent& key) {
  if (!ctx.state.pickers.model || !apply_picker_key(ctx.state.pickers.model, key)) return;
  // A refused change is shown once the picker is out of the way.
  run_reporting_failure(ctx.state, [&] { choose_model(ctx); });
  ctx.state.pickers.close_model();
}

void open_session_picker(LoopContext& ctx) { ctx.state.pickers.open_session(ctx.store.list_sessions()); }

void handle_session_picker_key(LoopContext& ctx, const term::KeyEvent& key) {
  if (!ctx.state.pickers.session || !apply_picker_key(ctx.state.pickers.session, key)) return;
  run_reporting_failure(ctx.state, [&] { switch_session(ctx); });
  ctx.state.pickers.close_session();
}

}  // namespace kelvane::tui
