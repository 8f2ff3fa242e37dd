#pragma once
// The whole state of the full-screen interface, as a record of its parts:
// the session shown, the transcript and selection, the composer with its
// history and prompt queue, the running turn, approvals, pickers, modes and
// view flags. Each part holds its data with the operations that need it
// alone; what spans parts (adding an entry, moving the selection, applying
// a turn's report) is `TuiState`'s.
//
// Owned by the event loop and changed only on its thread, between two
// frames; never shared, so nothing guards it. Tasks that run turns report
// through channels and the loop applies their reports here. Every view is
// derived from it on each frame; nothing derived is stored.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/modes.hpp"
#include "controller/runtime_event_fwd.hpp"
#include "protocol/model_catalog.hpp"
#include "session/record/event_records.hpp"
#include "session/record/session_metadata.hpp"
#include "tui/records.hpp"
#include "tui/state/approval_queue.hpp"
#include "tui/state/composer_state.hpp"
#include "tui/state/picker_state.hpp"
#include "tui/state/running_turn.hpp"
#include "tui/state/session_info.hpp"
#include "tui/state/transcript_state.hpp"
#include "tui/state/view_state.hpp"
#include "tui/transcript/transcript_entry.hpp"

namespace kelvane::controller {
class Controller;
}
namespace kelvane::state {
class LocalState;
}
namespace kelvane::session {
struct SessionEvent;
}

namespace kelvane::tui {

/// What a row of the Events list stands for: one entry, a run of
/// consecutive background entries (ascending indices, at least one), or the
/// live row of the turn in progress.
struct NavigatorEntryTarget {
  std::size_t index = 0;
  bool operator==(const NavigatorEntryTarget&) const = default;
};
struct NavigatorGroupTarget {
  std::vector<std::size_t> indices;
  bool operator==(const NavigatorGroupTarget&) const = default;
};
struct NavigatorLiveTarget {
  bool operator==(const NavigatorLiveTarget&) const = default;
};
using NavigatorTarget = std::variant<NavigatorEntryTarget, NavigatorGroupTarget, NavigatorLiveTarget>;

class TuiState {
 public:
  SessionInfo session;
  TranscriptState transcript;
  ComposerState composer;
  RunningTurn turn;
  ApprovalQueue approvals;
  PickerState pickers;
  ModeSettings modes;
  ViewState view;
  /// The status line's text.
  std::string status = "idle";

  // Built, moved and destroyed in one place rather than in every file that
  // holds a state.
  TuiState();
  TuiState(TuiState&&) noexcept;
  TuiState& operator=(TuiState&&) noexcept;
  ~TuiState();

  /// The state of a freshly opened session whose stored events were already
  /// turned into `transcript`. The display name is the metadata's when it
  /// has one (unchanged, even blank); otherwise that of the catalogue's
  /// model with id `model` (its id when the name is blank), or none when
  /// the catalogue lacks it. Selects the last entry.
  static TuiState with_transcript(session::SessionMetadata metadata, std::string model,
                                  std::vector<protocol::ModelSummary> models, config::SafetyMode safety_mode,
                                  config::ReasoningMode reasoning_mode, config::BusyInputMode busy_input_mode,
                                  std::vector<TranscriptEntry> transcript);
  /// As `with_transcript`, with the transcript rebuilt from the session's
  /// stored `events`.
  static TuiState new_with_busy_input_mode(session::SessionMetadata metadata, std::string model,
                                           std::vector<protocol::ModelSummary> models,
                                           config::SafetyMode safety_mode,
                                           config::ReasoningMode reasoning_mode,
                                           config::BusyInputMode busy_input_mode,
                                           std::span<const session::SessionEvent> events);

  /// Shows another saved session in place, as freshly resumed: its
  /// transcript (with its resume recap), model, working directory and
  /// interaction mode; the running turn, the queue and the pickers are
  /// reset. The composer, the prompt history, approvals, the other modes,
  /// the Inspector tab and the catalogue are kept.
  void load_session(session::SessionMetadata metadata, std::vector<session::SessionEvent> events);

  // --- Transcript and selection (state.cpp) ---

  /// Appends `entry`, selects it and scrolls both panes back to the top.
  /// The one way entries are added.
  void push_transcript_entry(TranscriptEntry entry);
  /// Whether the selection is still growing: the live row, or the output
  /// entry of the running tool (alone or in its background group).
  bool selection_streams() const;
  /// Before the user scrolls the transcript pane or the expanded entry
  /// view: a view that followed a growing selection stops following and
  /// keeps the rows it showed (`view.screen_area` tells its size).
  void take_over_transcript_scroll();

  /// True while the Events list shows a row for the turn in progress.
  bool has_live_row() const;
  /// The targets of the Events list's rows, in order, the live row last.
  std::vector<NavigatorTarget> navigator_targets() const;
  /// Points `transcript.navigator_selection` at the row that holds
  /// `transcript.raw_selection`.
  void sync_navigator_selection_with_raw();

  // --- Moving the selection (navigator.cpp) ---

  /// Transcript positions a selection can take: the entries, and the live
  /// row while it is present.
  std::size_t raw_position_count() const;
  /// The target of the selected row; nothing when the list has no rows.
  std::optional<NavigatorTarget> selected_navigator_target() const;
  /// Moves the Events selection by `step` rows (clamped) and selects the
  /// row's position in the transcript.
  void move_navigator_selection(std::ptrdiff_t step);
  /// Shows or hides the Events list (Ctrl-E).
  void toggle_navigator();
  /// Up (-1) and Down (+1) for the focused box.
  void handle_vertical_navigation(std::ptrdiff_t step);
  /// PgUp (-10) and PgDn (+10) for the focused box.
  void handle_page_navigation(std::ptrdiff_t step);
  /// Home (`to_start`) and End for the focused box.
  void handle_edge_navigation(bool to_start);
  /// The scroll offsets at which the transcript pane and the Inspector
  /// (each as a pane, or as the expanded view when that is open) show the
  /// last page of their content; known once a frame has told the screen's
  /// size. No key scrolls a box past its last page.
  std::optional<std::uint16_t> transcript_scroll_end() const;
  std::optional<std::uint16_t> inspector_scroll_end() const;

  // --- Prompt queue (state.cpp) ---

  void enqueue_prompt(std::string prompt);
  /// Queues a prompt to run next, after the active turn stops.
  void enqueue_prompt_front(std::string prompt);

  // --- Model and modes (state.cpp) ---
  // Each records the change as an entry and a status, also when the value
  // does not change. Telling the controller and the session is the caller's
  // work.

  void apply_safety_mode(config::SafetyMode mode);
  void apply_reasoning_mode(config::ReasoningMode mode);
  void apply_busy_input_mode(config::BusyInputMode mode);
  void apply_interaction_mode(config::InteractionMode mode);
  void apply_model_change(protocol::ModelSummary model);

  // --- Runtime events (runtime_events.cpp) ---

  /// Applies one report of the running turn, in arrival order: entries,
  /// draft, stage, live progress, turn summary and status. Never fails.
  void apply_runtime_event(controller::RuntimeEvent event);
  /// Moves the turn to `stage` (Queued to Finalizing): rewrites the current
  /// stage entry when the phase goes on, appends one otherwise. Keeps the
  /// live row selected when it was, and the scroll offsets as they are.
  void set_turn_stage(TurnStage stage, std::string body, std::optional<session::ExecutionTrace> trace);

  // --- Approvals (state.cpp) ---

  /// Takes an approval request in: shown at once when none is, else queued
  /// behind the one shown. Status "approval required".
  void enqueue_approval(ApprovalEnvelope envelope);
  /// Answers the approval shown, records the answer as an entry and shows
  /// the next queued one. Nothing at all when none is shown.
  void resolve_approval(bool approved);

 private:
  void record_configuration_change(std::string title, std::string status_text, std::string_view previous,
                                   std::string_view current);
};

/// The display name of a session's model: the one the session recorded
/// (unchanged, even blank), else the catalogue's name of `model` (its id
/// when the name is blank), else none.
std::optional<std::string> session_model_display_name(std::optional<std::string> recorded,
                                                      std::string_view model,
                                                      const std::vector<protocol::ModelSummary>& models);

/// "{display_name} ({model_id})" when the display name is present, not
/// blank and not the id itself; the id otherwise.
std::string format_current_model_label(std::string_view model_id,
                                       const std::optional<std::string>& display_name);

/// The controller's state database, migrated. Errors of the migration are
/// thrown unchanged.
state::LocalState controller_state(const controller::Controller& controller);

}  // namespace kelvane::tui
