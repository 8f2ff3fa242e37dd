/*
 * Runs a model-requested subtask as a nested scope and turns its outcome into a tool result for
 * the caller. A request first passes a row of gates: reasoning mode, depth, worth in "rlm_auto",
 * loadable handles and budget. Past them, a start event goes to the event stream and the session,
 * the child runs through `run_scope`, and a finish event follows in the reverse order. A child
 * that fails by throwing becomes a failure result here, while a stopped turn keeps unwinding.
 */
#include "controller/turn/recursive_call.hpp"

#include <string>
#include <utility>
#include <vector>

#include "context/context_store.hpp"
#include "controller/controller_parts.hpp"
#include "controller/recursion.hpp"
#include "controller/session_summary.hpp"
#include "controller/tool_calls/structured_result.hpp"
#include "controller/tool_calls/tool_arguments.hpp"
#include "controller/turn/turn_loop.hpp"
#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "time/timestamp.hpp"

namespace kelvane::controller {
namespace {

constexpr std::string_view kRecursiveCallTool = "recursive_call";
constexpr std::string_view kBudgetExhausted = "recursive call budget or depth limit has been exhausted";
/// How much of a child's answer the parent reads.
constexpr std::size_t kChildSummaryChars = 240;

// What makes a recursive call worth its cost in "rlm_auto": a long
// history, or much or wide material in the session's handles.
constexpr std::size_t kJustifyingHistoryBytes = 98304;
// The first three limits are compared with ">", the two array limits below with ">=": 150 prior
// events are not enough and 151 are, while a file set of exactly 13 paths is.
constexpr std::size_t kJustifyingEventCount = 150;
constexpr std::uint64_t kJustifyingHandleBytes = 65536;
constexpr std::size_t kJustifyingFileSetPaths = 13;
constexpr std::size_t kJustifyingSearchMatches = 51;

// Both the gates and an unloadable handle answer through here, so the model sees one message and
// finds the cause under "reason".
tools::ToolRunResult rejected(tools::Details details) {
  return structured_failure(kRecursiveCallTool, "recursive call rejected", std::move(details));
}

// A missing key, or a member that `array_size` gives no size for, counts as too small, so a
// payload of unexpected shape never justifies a call.
bool array_of_at_least(const nlohmann::json& payload, std::string_view key, std::size_t count) {
  const nlohmann::json* member = json::find_member(payload, key);
  if (member == nullptr) return false;
  const std::optional<std::size_t> size = json::array_size(*member);
  return size && *size >= count;
}

}  // namespace

// Any one measure is enough. The totals already at hand are tested first, and payloads are loaded
// only when none of them decides, then one handle at a time until one is large enough.
bool recursion_justified(const RunContext& run) {
  if (run.prior_history_bytes > kJustifyingHistoryBytes) return true;
  if (run.prior_event_count > kJustifyingEventCount) return true;
  if (run.contexts.total_bytes() > kJustifyingHandleBytes) return true;
  for (const auto& metadata : run.contexts.list_handles()) {
    if (metadata.kind == context::ContextHandleKind::FileSet) {
      // The loaded handle is a temporary that ends with this statement; holding its payload keeps
      // the JSON alive for the check below.
      const json::Data payload = run.contexts.load_handle(metadata.id).payload;
      if (array_of_at_least(*payload, "paths", kJustifyingFileSetPaths)) return true;
    } else if (metadata.kind == context::ContextHandleKind::SearchResults) {
      const json::Data payload = run.contexts.load_handle(metadata.id).payload;
      // A top-level "matches" decides alone: when it is present but short, "details" is not looked
      // at. Only without it is the nested list counted.
      if (json::find_member(*payload, "matches") != nullptr) {
        if (array_of_at_least(*payload, "matches", kJustifyingSearchMatches)) return true;
      } else if (const nlohmann::json* details = json::find_member(*payload, "details")) {
        if (array_of_at_least(*details, "matches", kJustifyingSearchMatches)) return true;
      }
    }
  }
  return false;
}

tools::ToolRunResult recursive_call(const ControllerParts& parts, const ScopeConfig& scope,
                                    const nlohmann::json& arguments, RunContext& run) {
  // This comes before the arguments are parsed, so in standard mode even unreadable arguments get
  // this failure result instead of a throw.
  if (parts.config.reasoning_mode == config::ReasoningMode::Standard) {
    return structured_failure(kRecursiveCallTool, "recursive reasoning is disabled",
                              tools::Details{{"reason", "reasoning_mode is standard"}});
  }
  const auto args = parse_tool_arguments_as<RecursiveCallArgs>(arguments);
  // The root scope carries no depth and counts as 0, so its child runs at depth 1 and that child's
  // own child at 2.
  const std::uint8_t caller_depth = scope.trace.recursive_depth.value_or(0);
  if (caller_depth >= kMaxRecursiveDepth) {
    return rejected({{"reason", kBudgetExhausted}, {"detail", "max recursion depth reached"}});
  }
  if (parts.config.reasoning_mode == config::ReasoningMode::RlmAuto && !recursion_justified(run)) {
    return rejected({{"reason", "recursive escalation is not yet justified in rlm_auto mode"}});
  }
  // The named handles are loaded before the call counts or is recorded: a
  // handle that does not exist is the model's mistake, told to it like any
  // other rejection, and leaves neither the budget nor the log changed.
  std::string child_prompt;
  {
    // The loaded handles live only in this block: the child's prompt is built from them, and they
    // are released before the child scope runs.
    std::vector<context::ContextHandle> handles;
    handles.reserve(args.context_handle_ids.size());
    for (const std::string& id : args.context_handle_ids) {
      try {
        handles.push_back(run.contexts.load_handle(id));
      } catch (const Error& e) {
        return rejected(
            {{"reason", "context handle '" + id + "' could not be loaded"}, {"error", e.full_text()}});
      }
    }
    child_prompt =
        build_recursive_prompt(args.query, args.expected_output, handles, parts.config.max_tool_output_bytes);
  }

  // Calls are budgeted per parent: those made by one child share that child's call id as key, and
  // those made by the root share `kRootParentKey`.
  const std::string parent_key = scope.trace.recursive_call_id.value_or(std::string(kRootParentKey));
  // This is the last gate, because it changes the budget: every refusal above returns without
  // having counted a call.
  if (!run.recursion_budget.note_recursive_call(parent_key)) return rejected({{"reason", kBudgetExhausted}});

  const std::string call_id = ids::new_id(ids::prefix::kRecursiveCall);
  const std::uint8_t depth = caller_depth + 1;
  // The child stays in the caller's call tree, with its new id as its own and the caller's id as
  // parent. For a call from the root the parent id is empty.
  const session::ExecutionTrace child_trace{scope.trace.call_tree_id, call_id, scope.trace.recursive_call_id,
                                            depth};

  run.runtime_events.send(
      RuntimeEvent::RecursiveCallStarted{call_id, args.mode, args.context_handle_ids, child_trace});
  run.session.append_event(
      session::SessionEvent::RecursiveCallStarted{time::now_utc(), call_id,
                                                  child_trace.parent_recursive_call_id, depth, args.mode,
                                                  args.query, args.context_handle_ids, child_trace},
      run.stop);

  std::string summary;
  std::vector<std::string> referenced_handle_ids;
  bool success = false;
  // `run_scope` adds the child's events to this list. It starts empty, so the child's requests
  // show nothing of the parent's conversation, and it is dropped on return; the session keeps the
  // record.
  std::vector<session::SessionEvent> child_history;
  try {
    ScopeResult result = run_scope(parts, run, child_history,
                                   ScopeConfig{.prompt = std::move(child_prompt),
                                               .trace = child_trace,
                                               .context_handle_ids = args.context_handle_ids,
                                               .mode = args.mode,
                                               .is_child = true});
    summary = truncate_for_summary(result.answer, kChildSummaryChars);
    referenced_handle_ids = std::move(result.referenced_handle_ids);
    success = result.success;
  } catch (const std::exception& e) {
    // A stopped turn stops the parent too; only the child's own failure is
    // an answer for the parent.
    throw_if_turn_cancelled(run);
    // The throw left `success` false. The call is handed back under the same key it was counted
    // with, and the error text takes the place of the answer.
    run.recursion_budget.reclaim_recursive_call(parent_key);
    summary = truncate_for_summary(e.what(), kChildSummaryChars);
  }

  // Read after any reclaim, so the recorded usage and the "budget" details below describe the
  // state the parent continues with.
  const session::RecursiveBudgetUsage usage = run.recursion_budget.usage_for(child_trace, parent_key);
  run.session.append_event(
      session::SessionEvent::RecursiveCallFinished{time::now_utc(), call_id,
                                                   child_trace.parent_recursive_call_id, depth, success,
                                                   summary, referenced_handle_ids, usage, child_trace},
      run.stop);
  run.runtime_events.send(
      RuntimeEvent::RecursiveCallFinished{call_id, success, summary, referenced_handle_ids, child_trace});

  // Success and failure share these details; "result" holds the shortened answer, or the shortened
  // error when the child threw.
  tools::Details details{
      {"budget", tools::Details{{"total_recursive_calls", usage.total_recursive_calls},
                                {"remaining_depth", usage.remaining_depth},
                                {"remaining_child_calls_for_parent", usage.remaining_child_calls_for_parent},
                                {"remaining_total_calls", usage.remaining_total_calls}}},
      {"recursive_call_id", call_id},
      {"recursive_depth", depth},
      {"referenced_handle_ids", referenced_handle_ids},
      {"result", summary},
      {"success", success},
  };
  if (success) {
    return structured_success(kRecursiveCallTool, "recursive call " + call_id + " completed",
                              std::move(details));
  }
  return structured_failure(kRecursiveCallTool, "recursive child call failed", std::move(details));
}

}  // namespace kelvane::controller
