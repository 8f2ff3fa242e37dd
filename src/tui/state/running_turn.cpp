/*
 * Tells whether a turn has anything to show and clears the record of one turn before another
 * session is shown. `start_over` relies on `release_task` to part with the task handle, then
 * empties the fields one by one. What it leaves out, such as `unsettled` and `cancel_tasks`,
 * outlives the reset.
 */
#include "tui/state/running_turn.hpp"

#include <utility>

#include "text/unicode.hpp"

namespace kelvane::tui {

TurnSummaryState::TurnSummaryState() = default;
TurnSummaryState::TurnSummaryState(const TurnSummaryState&) = default;
TurnSummaryState::TurnSummaryState(TurnSummaryState&&) noexcept = default;
TurnSummaryState& TurnSummaryState::operator=(const TurnSummaryState&) = default;
TurnSummaryState& TurnSummaryState::operator=(TurnSummaryState&&) noexcept = default;
TurnSummaryState::~TurnSummaryState() = default;
bool TurnSummaryState::operator==(const TurnSummaryState&) const = default;

RunningTurn::RunningTurn() = default;
RunningTurn::RunningTurn(RunningTurn&&) noexcept = default;
RunningTurn& RunningTurn::operator=(RunningTurn&&) noexcept = default;
RunningTurn::~RunningTurn() = default;

bool RunningTurn::has_activity() const {
  return active || !text::trim(draft_text).empty() || !pending_tool_names.empty() || active_tool.has_value();
}

void RunningTurn::start_over() {
  active = false;
  cancel_requested = false;
  release_task();
  request_id.reset();
  trace.reset();
  active_tool.reset();
  active_child.reset();
  model_pass.reset();
  // These are positions in the transcript being left; kept, they would point at unrelated entries
  // of the next one.
  stage_entry_index.reset();
  output_entry_index.reset();
  answer_entry_index.reset();
  live_progress.reset();
  draft_text.clear();
  tool_output.clear();
  pending_tool_names.clear();
  handle_ids.clear();
  summary = {};
  stage = TurnStage::Idle;
  last_stage.reset();
}

void RunningTurn::release_task() {
  if (task) released_tasks.adopt(std::move(*task));
  // Moving from the handle leaves the optional engaged, so the reset is what makes `task` empty.
  task.reset();
}

}  // namespace kelvane::tui
