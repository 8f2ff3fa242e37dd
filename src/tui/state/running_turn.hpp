#pragma once
// The running turn as the interface follows it from its reports: its task,
// request and trace, the draft and tools in flight, its stage and the
// entries it rewrites, and what it did so far. Also the tasks of turns and
// cancellations the loop still has to see end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session/record/event_records.hpp"
#include "task/reaper.hpp"
#include "task/task.hpp"
#include "tui/records.hpp"
#include "tui/turn/turn_task_end.hpp"

namespace kelvane::tui {

/// What the running turn did so far; reported by its "Turn summary" entry.
struct TurnSummaryState {
  std::set<std::string> changed_paths;
  std::vector<std::string> commands;
  std::vector<std::string> failed_tools;
  std::vector<std::string> approvals;
  std::optional<std::string> cancellation;

  TurnSummaryState();
  TurnSummaryState(const TurnSummaryState&);
  TurnSummaryState(TurnSummaryState&&) noexcept;
  TurnSummaryState& operator=(const TurnSummaryState&);
  TurnSummaryState& operator=(TurnSummaryState&&) noexcept;
  ~TurnSummaryState();

  bool operator==(const TurnSummaryState&) const;
};

/// The task that runs the current prompt turn or agentic run. Dropping it
/// asks the task to stop and waits for it.
using ActiveTask = task::JoinHandle<void>;

struct RunningTurn {
  bool active = false;
  bool cancel_requested = false;
  std::optional<ActiveTask> task;
  std::optional<std::string> request_id;
  std::optional<session::ExecutionTrace> trace;
  std::string draft_text;
  std::vector<std::string> pending_tool_names;
  std::optional<std::string> active_tool;
  std::string tool_output;
  std::optional<std::string> active_child;
  std::vector<std::string> handle_ids;
  std::optional<std::uint64_t> model_pass;
  std::optional<LiveProgressState> live_progress;
  TurnStage stage = TurnStage::Idle;
  std::optional<TurnStage> last_stage;
  std::optional<std::size_t> stage_entry_index;
  std::optional<std::size_t> output_entry_index;
  /// Transcript index of the running turn's answer so far: the newest
  /// "Assistant" entry of the root scope saved without tool calls. The
  /// selection rests on it when the turn completes.
  std::optional<std::size_t> answer_entry_index;
  TurnSummaryState summary;

  /// The end signal of the turn task started last. Kept after the turn has
  /// reported its end, until the loop has seen the task return and has
  /// applied everything it sent; no turn starts while it is held.
  std::optional<TurnTaskEnd> unsettled;
  /// Tasks of ended turns, let go without being stopped: a turn's end
  /// arrives as its task's last report, so the task is about to return and
  /// the loop must not wait for it.
  task::Reaper<void> released_tasks;
  /// Cancellation requests still talking to the service or the session.
  std::vector<task::JoinHandle<void>> cancel_tasks;

  RunningTurn();
  RunningTurn(RunningTurn&&) noexcept;
  RunningTurn& operator=(RunningTurn&&) noexcept;
  ~RunningTurn();

  /// Whether the turn shows in the Events list by itself: it runs, or has
  /// draft text, tools requested or a tool running.
  bool has_activity() const;
  /// Back to no turn at all, as after switching session. Switching happens
  /// only between turns, so a task still held has already reported its
  /// end: it is let go, not stopped. The end signal and the cancellation
  /// tasks are kept.
  void start_over();
  /// Hands the task, if any, to `released_tasks` without stopping it;
  /// `task` is empty after.
  void release_task();
};

}  // namespace kelvane::tui
