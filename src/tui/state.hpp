#pragma once
// The whole state of the full-screen interface: transcript and selection,
// composer, prompt queue and history, the running turn, approvals, pickers,
// modes, focus and view flags.
//
// Owned by the event loop and changed only on its thread, between two
// frames; never shared, so nothing guards it. Tasks that run turns report
// through channels and the loop applies their reports here. Every view is
// derived from it on each frame; nothing derived is stored.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "config/app_paths.hpp"
#include "config/modes.hpp"
#include "controller/runtime_event.hpp"
#include "protocol/model_catalog.hpp"
#include "repo_profile/profile_store.hpp"
#include "session/record/event_records.hpp"
#include "session/record/session_event.hpp"
#include "session/record/session_metadata.hpp"
#include "task/reaper.hpp"
#include "task/task.hpp"
#include "term/buffer.hpp"
#include "tui/records.hpp"
#include "tui/transcript/transcript_entry.hpp"
#include "tui/turn/turn_task_end.hpp"
#include "tui/view/pane_content.hpp"

namespace kelvane::controller {
class Controller;
}
namespace kelvane::state {
class LocalState;
}

namespace kelvane::tui {

enum class Focus : std::uint8_t { Events, Transcript, Inspector, Composer };
enum class InspectorTab : std::uint8_t { Status, Selection, Diff };
enum class ExpandedView : std::uint8_t { Entry, Inspector, Closed };

/// What the running turn did so far; reported by its "Turn summary" entry.
struct TurnSummaryState {
  std::set<std::string> changed_paths;
  std::vector<std::string> commands;
  std::vector<std::string> failed_tools;
  std::vector<std::string> approvals;
  std::optional<std::string> cancellation;

  bool operator==(const TurnSummaryState&) const = default;
};

/// The task that runs the current prompt turn or agentic run. Dropping it
/// asks the task to stop and waits for it.
using ActiveTask = task::JoinHandle<void>;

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
/// One row of the Events list (navigator.hpp).
struct NavigatorEntrySpec;

/// Scroll offsets End jumps to.
inline constexpr std::uint16_t kScrollEnd = 16383;
/// How many earlier composer texts the history keeps.
inline constexpr std::size_t kPromptHistoryLimit = 100;

class TuiState {
 public:
  /// The state of a freshly opened session whose stored events were already
  /// turned into `transcript`. The display name is the metadata's when it
  /// has one (unchanged, even blank); otherwise that of the catalogue's
  /// model with id `model` (its id when the name is blank), or none when
  /// the catalogue lacks it. Selects the last entry.
  static TuiState with_transcript(session::SessionMetadata metadata, std::string model,
                                  std::vector<protocol::ModelSummary> models, config::SafetyMode safety_mode,
                                  config::ReasoningMode reasoning_mode, config::BusyInputMode busy_input_mode,
                                  std::vector<TranscriptEntry> transcript);

  // --- Building from stored events (transcript_from_events.cpp) ---

  /// As `with_transcript`, with the transcript rebuilt from the session's
  /// stored `events`.
  static TuiState new_with_busy_input_mode(session::SessionMetadata metadata, std::string model,
                                           std::vector<protocol::ModelSummary> models,
                                           config::SafetyMode safety_mode,
                                           config::ReasoningMode reasoning_mode,
                                           config::BusyInputMode busy_input_mode,
                                           std::span<const session::SessionEvent> events);

  // --- Transcript and selection ---

  /// Appends `entry`, selects it and scrolls both panes back to the top.
  /// The one way entries are added.
  void push_transcript_entry(TranscriptEntry entry);
  /// Both scroll offsets back to the top, and the transcript view following
  /// again: for a selection that moved.
  void reset_scroll_offsets();
  /// Whether the selection is still growing: the live row, or the output
  /// entry of the running tool (alone or in its background group).
  bool selection_streams() const;
  /// Before the user scrolls the transcript pane or the expanded entry
  /// view: a view that followed a growing selection stops following and
  /// keeps the rows it showed (`screen_area` tells its size).
  void take_over_transcript_scroll();
  /// Home (`to_start`: the top; following stops) and End (offset 16383; a
  /// growing selection is followed again) of the transcript view.
  void scroll_transcript_to_edge(bool to_start);

  /// True while the Events list shows a row for the turn in progress.
  bool has_live_row() const;
  /// The targets of the Events list's rows, in order, the live row last.
  std::vector<NavigatorTarget> navigator_targets() const;
  /// Points `navigator_selection` at the row that holds `raw_selection`.
  void sync_navigator_selection_with_raw();

  // --- Panes and the Events navigator (pane_content.cpp, navigator.cpp) ---

  /// What the running turn is doing now, titled "Assistant (draft)"; retry
  /// countdowns are measured at `now`.
  PaneContent draft_pane_content() const;
  PaneContent draft_pane_content(std::chrono::steady_clock::time_point now) const;
  /// What the running turn is busy with: "awaiting approval", "running
  /// tool", ... "idle".
  std::string_view phase_label() const;

  /// The rows of the Events list, in transcript order, the live row last.
  std::vector<NavigatorEntrySpec> navigator_entries() const;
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
  /// Up (negative step) and Down in the prompt history; the text being typed
  /// is kept aside while browsing and comes back past the newest item.
  void browse_prompt_history(std::ptrdiff_t step);

  // --- Composer ---
  // Each edit drops the completion on offer.

  /// Appends one Unicode scalar value.
  void composer_push(char32_t ch);
  void composer_newline();
  /// Removes the last character (a whole scalar value).
  void composer_backspace();
  /// Turns a trailing backslash into a line feed; false (nothing changed)
  /// when the composer does not end with one.
  bool composer_continue_line();
  /// Records a non-empty composer text in the history (keeping the newest
  /// 100), ends history browsing and empties the composer.
  void clear_composer_input();

  // --- Prompt queue ---

  void enqueue_prompt(std::string prompt);
  /// Queues a prompt to run next, after the active turn stops.
  void enqueue_prompt_front(std::string prompt);
  std::optional<std::string> pop_queued_prompt();
  /// Empties the queue; returns how many prompts it held. No entry, no
  /// status: the caller reports.
  std::size_t clear_queued_prompts();

  // --- Model and modes ---
  // Each records the change as an entry and a status, also when the value
  // does not change. Telling the controller and the session is the caller's
  // work.

  void apply_safety_mode(config::SafetyMode mode);
  void apply_reasoning_mode(config::ReasoningMode mode);
  void apply_busy_input_mode(config::BusyInputMode mode);
  void apply_interaction_mode(config::InteractionMode mode);
  void apply_model_change(protocol::ModelSummary model);

  /// Events (when shown) → Transcript → Inspector → Composer → again.
  void cycle_focus();

  // --- Session and model ---
  std::string session_id;
  std::string model;
  std::optional<std::string> model_display_name;
  std::string cwd;
  std::vector<protocol::ModelSummary> models;
  repo_profile::ProfileState profile_state = repo_profile::ProfileState::Missing;
  std::uint64_t profile_workflow_count = 0;

  // --- Transcript and view ---
  std::vector<TranscriptEntry> transcript;
  /// A transcript position; the transcript's length designates the live row.
  std::size_t raw_selection = 0;
  /// A row of the Events list.
  std::size_t navigator_selection = 0;
  std::uint16_t transcript_scroll = 0;
  std::uint16_t inspector_scroll = 0;
  /// While the selection grows, the transcript pane and the expanded entry
  /// view show its newest rows instead of `transcript_scroll`. Cleared when
  /// the user scrolls them; set again when the selection moves.
  bool transcript_follow = true;
  /// The screen at the last frame drawn (empty before the first): what key
  /// handlers know of the panes' sizes. Set by the loop, not by drawing.
  term::Rect screen_area{};
  bool navigator_visible = false;
  Focus focus = Focus::Composer;
  InspectorTab inspector_tab = InspectorTab::Status;
  ExpandedView expanded_view = ExpandedView::Closed;
  std::string status = "idle";

  // --- Composer, queue and history ---
  std::string composer;
  std::optional<ComposerCompletionState> completion;
  /// Oldest first, at most `kPromptHistoryLimit`.
  std::vector<std::string> prompt_history;
  std::optional<std::size_t> history_cursor;
  std::optional<std::string> history_saved_text;
  /// Next first.
  std::deque<std::string> queued_prompts;
  std::optional<std::string> recall_prompt;

  // --- Running turn ---
  bool turn_active = false;
  bool cancel_requested = false;
  std::optional<ActiveTask> active_task;
  std::optional<std::string> active_request_id;
  std::optional<session::ExecutionTrace> active_trace;
  std::string draft_text;
  std::vector<std::string> pending_tool_names;
  std::optional<std::string> active_tool;
  std::string tool_output;
  std::optional<std::string> active_child;
  std::vector<std::string> active_handle_ids;
  std::optional<std::uint64_t> model_pass;
  std::optional<LiveProgressState> live_progress;
  TurnStage turn_stage = TurnStage::Idle;
  std::optional<TurnStage> last_stage;
  std::optional<std::size_t> stage_entry_index;
  std::optional<std::size_t> output_entry_index;
  /// Transcript index of the running turn's answer so far: the newest
  /// "Assistant" entry of the root scope saved without tool calls. The
  /// selection rests on it when the turn completes.
  std::optional<std::size_t> answer_entry_index;
  TurnSummaryState turn_summary;

  // --- Approvals, pickers and modes ---
  std::optional<PendingApproval> pending_approval;
  /// In arrival order.
  std::deque<PendingApproval> queued_approvals;
  std::optional<ModelPickerState> model_picker;
  std::optional<SessionPickerState> session_picker;
  config::SafetyMode safety_mode = config::kDefaultSafetyMode;
  config::ReasoningMode reasoning_mode = config::kDefaultReasoningMode;
  config::BusyInputMode busy_input_mode = config::kDefaultBusyInputMode;
  config::InteractionMode interaction_mode = config::InteractionMode::Apply;

  // --- Inspector and detail views (inspector.cpp) ---

  /// The entry at the selected transcript position; null when the
  /// transcript is empty or the live row is selected.
  const TranscriptEntry* selected_transcript() const;
  /// What the selection shows: one entry's detail, a run of background
  /// entries, or the live turn's draft. `compact` is set for the panes and
  /// clear for the expanded view; countdowns are measured at `now`.
  PaneContent selected_entry_content_with_options(bool compact) const;
  PaneContent selected_entry_content_with_options(bool compact,
                                                  std::chrono::steady_clock::time_point now) const;
  /// The row of the Events list for one of `navigator_targets` (navigator.cpp):
  /// the frame builds only the rows it shows.
  NavigatorEntrySpec navigator_entry(NavigatorTarget target) const;
  /// The content of the Inspector's current tab (Status, Selection, Diff).
  PaneContent inspector_content_with_options(bool compact) const;
  PaneContent inspector_content_with_options(bool compact, std::chrono::steady_clock::time_point now) const;

  // --- Runtime events (runtime_events.cpp) ---

  /// Applies one report of the running turn, in arrival order: entries,
  /// draft, stage, live progress, turn summary and status. Never fails.
  void apply_runtime_event(controller::RuntimeEvent event);
  /// Whether a draft is worth showing as text: not blank, and not opening
  /// like a bracketed or tagged tool call or a raw JSON envelope.
  static bool has_visible_draft_text(std::string_view text);
  /// The newest "Turn summary" entry, or null.
  const TranscriptEntry* latest_turn_summary_entry() const;
  /// Moves the turn to `stage` (Queued to Finalizing): rewrites the current
  /// stage entry when the phase goes on, appends one otherwise. Keeps the
  /// live row selected when it was, and the scroll offsets as they are.
  void set_turn_stage(TurnStage stage, std::string body, std::optional<session::ExecutionTrace> trace);
  /// Rewrites the entry at `index` whole (no handles, no diff); false, and
  /// nothing changed, when `index` is past the end.
  static bool update_stage_entry(std::vector<TranscriptEntry>& entries, std::size_t index,
                                 std::string_view title, std::string body,
                                 std::optional<session::ExecutionTrace> trace);
  /// Tasks of ended turns, let go without being stopped: a turn's end
  /// arrives as its task's last report, so the task is about to return and
  /// the loop must not wait for it.
  task::Reaper<void> released_tasks;

  // --- Pickers and switching session (pickers.cpp) ---
  // Each does nothing while its picker is closed, except the openers.

  /// Opens the model picker on a copy of `models` sorted by id, the current
  /// model highlighted (the first row when the catalogue lacks it).
  void open_model_picker();
  /// Opens the session picker on `sessions`, newest first (stable).
  void open_session_picker(std::vector<session::SessionMetadata> sessions);
  void close_model_picker();
  void close_session_picker();
  /// Appends one character to the filter and highlights the first row.
  void model_picker_push(char32_t ch);
  void session_picker_push(char32_t ch);
  /// Removes the filter's last character, if any; highlights the first row
  /// either way.
  void model_picker_backspace();
  void session_picker_backspace();
  /// Moves the highlight by `step` rows within the filtered list, never
  /// wrapping.
  void move_model_selection(std::ptrdiff_t step);
  void move_session_selection(std::ptrdiff_t step);
  /// Highlights the last row of the filtered list (the first when empty).
  void select_last_model();
  void select_last_session();
  /// The highlighted row, or nothing when the filtered list is empty or the
  /// picker closed.
  std::optional<protocol::ModelSummary> selected_model() const;
  std::optional<std::string> selected_session_id() const;
  /// Shows another saved session in place, as freshly resumed: its
  /// transcript (with its resume recap), model, working directory and
  /// interaction mode; the running turn, the queue and the pickers are
  /// reset. The composer, the prompt history, approvals, the other modes,
  /// the Inspector tab and the catalogue are kept.
  void load_session(session::SessionMetadata metadata, std::vector<session::SessionEvent> events);
  /// Sets `profile_state` and `profile_workflow_count` from the stored
  /// profile of the repository holding `cwd`; a profile that does not load
  /// counts as missing.
  void refresh_profile_status(const config::AppPaths& paths);

  // --- Slash commands (command_dispatch.cpp, knowledge_commands.cpp) ---

  /// Adds the "Command reference" entry and its status.
  void show_command_reference();
  /// The body of the newest "Assistant" entry that is not blank, untrimmed.
  std::optional<std::string> latest_assistant_message() const;

  // --- Turn tasks, approvals and cancellation (approvals.cpp, prompt_task.cpp,
  // cancellation.cpp, event_loop.cpp) ---

  /// Takes an approval request in: shown at once when none is, else queued
  /// behind the one shown. Status "approval required".
  void enqueue_approval(ApprovalEnvelope envelope);
  /// Answers the approval shown, records the answer as an entry and shows
  /// the next queued one. Nothing at all when none is shown.
  void resolve_approval(bool approved);

  /// The end signal of the turn task started last. Kept after the turn has
  /// reported its end, until the loop has seen the task return and has
  /// applied everything it sent; no turn starts while it is held.
  std::optional<TurnTaskEnd> unsettled_turn;
  /// A prompt submitted while the previous turn's task was still on its way
  /// out; it starts, before the queue, once that task has settled.
  std::optional<std::string> held_prompt;
  /// Cancellation requests still talking to the service or the session.
  std::vector<task::JoinHandle<void>> cancel_tasks;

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
