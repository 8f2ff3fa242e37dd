/*
 * Carries out a reply's tool calls in planned order: a lone call goes to `execute_tool_call`, a
 * group to the parallel path. That path moves in phases: record and announce the invocations,
 * spawn one task per call, join them, then record and announce the results. The tasks work on
 * copies, so the history, the call memory and the event stream are touched here by the calling
 * thread alone.
 */
#include "controller/tool_calls/read_only_groups.hpp"

#include <string>
#include <utility>
#include <vector>

#include "controller/controller_parts.hpp"
#include "controller/runtime_event.hpp"
#include "controller/tool_calls/tool_arguments.hpp"
#include "controller/tool_calls/tool_call_execution.hpp"
#include "controller/tool_calls/tool_call_plan.hpp"
#include "controller/turn_records.hpp"
#include "task/task.hpp"
#include "time/timestamp.hpp"

namespace kelvane::controller {

void execute_planned_tool_calls(const ControllerParts& parts,
                                const std::vector<vesk_core::models::ChatToolCall>& calls,
                                const ScopeConfig& scope, std::vector<session::SessionEvent>& history,
                                RunContext& run, std::vector<std::string>& created_handle_ids) {
  for (const LocalToolCallGroup& group : plan_local_tool_call_groups(calls)) {
    if (group.kind == LocalToolCallGroup::Kind::Single) {
      // `front()` needs a `Single` group to hold at least one position.
      execute_tool_call(parts, calls[group.positions.front()], scope, history, run, created_handle_ids);
      continue;
    }
    std::vector<vesk_core::models::ChatToolCall> grouped;
    grouped.reserve(group.positions.size());
    // Positions index into `calls`, and their order in the group becomes the order of the
    // invocations and results.
    for (std::size_t position : group.positions) grouped.push_back(calls[position]);
    execute_parallel_read_only_tool_calls(parts, grouped, scope.trace, history, run);
  }
}

void execute_parallel_read_only_tool_calls(const ControllerParts& parts,
                                           const std::vector<vesk_core::models::ChatToolCall>& calls,
                                           const session::ExecutionTrace& trace,
                                           std::vector<session::SessionEvent>& history, RunContext& run) {
  // Every invocation of the group goes to the session in one append: with
  // the results when the reply is still held back, else before the calls.
  std::vector<session::SessionEvent> invocations;
  invocations.reserve(calls.size());
  for (const auto& call : calls) {
    invocations.push_back(session::SessionEvent::ToolInvocation{
        time::now_utc(), call.id, call.function.name, parse_tool_arguments(call.function.arguments), trace});
  }
  // Both branches must leave `invocations` intact, since the loop below still moves its elements
  // into the history.
  if (!hold_read_only_invocations(run, history, invocations)) {
    append_turn_events(*parts.assistant_draft, run, history, invocations);
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    history.push_back(std::move(invocations[i]));
    run.runtime_events.send(RuntimeEvent::ToolStarted{calls[i].id, calls[i].function.name, trace});
  }

  // Each call gets an executor of its own over a copy of the settings.
  std::vector<task::JoinHandle<tools::ToolRunResult>> running;
  running.reserve(calls.size());
  for (const auto& call : calls) {
    // The task owns its executor, workspace root and call, so it depends on no loop variable or
    // caller state while it runs.
    running.push_back(task::spawn(
        run.stop, [executor = tools::ToolExecutor(parts.tools.config()), root = run.workspace,
                   call](std::stop_token stop) { return executor.execute(root, call, std::move(stop)); }));
  }
  std::vector<tools::ToolRunResult> results;
  results.reserve(calls.size());
  // Joining in spawn order keeps `results[i]` paired with `calls[i]`, whichever call ends first.
  for (auto& handle : running) results.push_back(handle.join());
  // Checked once all tasks are joined: when this throws, the history holds the invocations but
  // none of the results.
  throw_if_turn_cancelled(run);

  std::vector<session::SessionEvent> batch;
  batch.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    tools::ToolRunResult& result = results[i];
    if (result.ok) run.call_memory.note_group_read_success(call.function.name);
    // Takes a copy of the content, because the `ToolFinished` event below moves the original away.
    session::SessionEvent recorded{session::SessionEvent::ToolResult{
        time::now_utc(), call.id, call.function.name, result.ok, result.content, trace}};
    history.push_back(recorded);
    batch.push_back(std::move(recorded));
    run.runtime_events.send(RuntimeEvent::ToolFinished{
        call.id, call.function.name, result.ok, std::move(result.summary), std::move(result.content), trace});
  }
  append_turn_events(*parts.assistant_draft, run, history, std::move(batch), TurnAppend::InBackground);
}

}  // namespace kelvane::controller
