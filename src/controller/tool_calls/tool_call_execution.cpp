/*
 * Takes one tool call from its argument text to its recorded result. The invocation is held or
 * recorded first, then approval is asked if needed, then one of several paths gives the result: a
 * denial, a mode refusal, a controller tool, a guard's answer or the tool executor. All of them
 * meet again at the end, where the session, the history and the event stream get the outcome. A
 * cancelled turn leaves by exception before that point, so its call has an invocation but no
 * result.
 */
#include "controller/tool_calls/tool_call_execution.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "approval/approval_handler.hpp"
#include "approval/approval_request.hpp"
#include "controller/controller_parts.hpp"
#include "controller/runtime_event.hpp"
#include "controller/tool_calls/context_handle_tools.hpp"
#include "controller/tool_calls/session_search_tool.hpp"
#include "controller/tool_calls/shell_guards.hpp"
#include "controller/tool_calls/structured_result.hpp"
#include "controller/tool_calls/tool_arguments.hpp"
#include "controller/tool_calls/tool_gates.hpp"
#include "controller/turn/recursive_call.hpp"
#include "controller/turn_records.hpp"
#include "enums/enum_names.hpp"
#include "error/error.hpp"
#include "error/panic.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "protocol/tool_table.hpp"
#include "state/local_state.hpp"
#include "state/record_fields.hpp"
#include "state/suggestion_store.hpp"
#include "time/timestamp.hpp"

namespace kelvane::controller {
namespace {

using session::SessionEvent;

/// A shell command's output as it arrives, kept for the session until the
/// command has ended. The executor's two readers may call in together.
class CallOutputBuffer {
 public:
  void add(const std::string& stream, const std::string& text) {
    std::lock_guard lock(mutex_);
    chunks_.emplace_back(stream, text);
  }
  // Hands out a snapshot, so the caller can walk it and move from it without holding the lock.
  std::vector<std::pair<std::string, std::string>> copy() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

 private:
  // Mutable so that the const `copy` can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> chunks_;
};

/// A record as the JSON value the model reads under "details".
template <class R>
tools::Details record_as_json(const R& record) {
  // Written and parsed back, so the record nests as a JSON value with the field names its writer
  // uses.
  return tools::Details(json::parse(json::write_record(record)));
}

/// Runs `store`; a suggestion the state refuses for its values is a
/// refused call, told to the model.
template <class F>
auto refused_as_tool_call(F&& store) {
  try {
    return std::forward<F>(store)();
  } catch (Error& e) {
    // The error is caught by reference and rethrown with a bare `throw`, so the marker added here
    // travels with it to `run_own_tool`.
    if (e.find<state::RefusedSuggestion>()) e.add_marker(RefusedToolCall{});
    throw;
  }
}

/// "suggest_memory" or "suggest_skill": stores the pending suggestion and
/// records it. Arguments it cannot read and values the state refuses throw
/// errors carrying `RefusedToolCall`; a database that fails throws its own.
tools::ToolRunResult store_suggestion(const config::RuntimeConfig& settings, protocol::OwnTool own,
                                      const std::string& name, const nlohmann::json& arguments,
                                      const session::ExecutionTrace& trace, RunContext& run) {
  if (own == protocol::OwnTool::SuggestMemory) {
    const auto args = parse_tool_arguments_as<SuggestMemoryArgs>(arguments);
    // Stored before it is recorded, because the event needs the id the store gives; a refused
    // suggestion therefore leaves no `MemorySuggested` event.
    const state::MemorySuggestion stored = refused_as_tool_call([&] {
      return open_local_state(settings).suggestions().suggest_memory(args.target, args.content, args.reason);
    });
    run.session.append_event(SessionEvent::MemorySuggested{time::now_utc(), stored.id, stored.target,
                                                           stored.content, stored.reason, trace},
                             run.stop);
    return structured_success(
        name, "created pending memory suggestion " + stored.id,
        tools::Details{{"suggestion", record_as_json(stored)}, {"approval_required", true}});
  }
  // Reached for every value but `SuggestMemory`, so callers must pass only the two suggestion
  // tools.
  const auto args = parse_tool_arguments_as<SuggestSkillArgs>(arguments);
  const state::SkillSuggestion stored = refused_as_tool_call([&] {
    return open_local_state(settings).suggestions().suggest_skill(args.skill_id, args.title, args.content,
                                                                  args.reason);
  });
  // The event names the skill by `skill_id`, whereas the summary below shows the suggestion's own
  // `id`.
  run.session.append_event(SessionEvent::SkillSuggested{time::now_utc(), stored.skill_id, stored.title,
                                                        stored.content, stored.reason, trace},
                           run.stop);
  return structured_success(
      name, "created pending skill suggestion " + stored.id,
      tools::Details{{"suggestion", record_as_json(stored)}, {"approval_required", true}});
}

/// One of the controller's own tools. A call it refuses for its arguments
/// or values is answered as a refused call; other errors go on up.
tools::ToolRunResult run_own_tool(const ControllerParts& parts, protocol::OwnTool own,
                                  const std::string& name, const nlohmann::json& arguments,
                                  const ScopeConfig& scope, std::vector<session::SessionEvent>& history,
                                  RunContext& run, std::vector<std::string>& created_handle_ids) {
  // These two refuse nothing of their own: their errors go on up as they are.
  if (own == protocol::OwnTool::ListContextHandles) return list_context_handles(run.contexts);
  if (own == protocol::OwnTool::SearchSessions) return search_sessions_tool(parts.config, arguments);
  try {
    switch (own) {
      case protocol::OwnTool::CreateContextHandle: {
        const context::ContextHandleMetadata metadata =
            create_context_handle(parts.tools, scope, run, history, arguments);
        // Reached only when creation did not throw, so the caller's list holds no id of a handle
        // that failed.
        created_handle_ids.push_back(metadata.id);
        run.runtime_events.send(RuntimeEvent::ContextHandleCreated{
            metadata.id, std::string(enums::to_string(metadata.kind)), metadata.byte_size, scope.trace});
        return created_context_handle_result(metadata);
      }
      case protocol::OwnTool::RecursiveCall:
        return recursive_call(parts, scope, arguments, run);
      case protocol::OwnTool::SuggestMemory:
      case protocol::OwnTool::SuggestSkill:
        return store_suggestion(parts.config, own, name, arguments, scope.trace, run);
      // The first two returned above and `None` is no own tool; arriving here means a wrong caller
      // and ends in the panic below.
      case protocol::OwnTool::ListContextHandles:
      case protocol::OwnTool::SearchSessions:
      case protocol::OwnTool::None:
        break;
    }
  } catch (const Error& e) {
    // An error without the marker is not the model's to mend, so it leaves this function
    // unchanged.
    if (!e.find<RefusedToolCall>()) throw;
    return refused_tool_call_result(name, e);
  }
  panic("not one of the controller's own tools: " + name);
}

}  // namespace

void execute_tool_call(const ControllerParts& parts, vesk_core::models::ChatToolCall call,
                       const ScopeConfig& scope, std::vector<session::SessionEvent>& history, RunContext& run,
                       std::vector<std::string>& created_handle_ids) {
  const std::string name = call.function.name;
  const session::ExecutionTrace& trace = scope.trace;
  const json::Data parsed_arguments = parse_tool_arguments(call.function.arguments);
  const nlohmann::json& arguments = *parsed_arguments;
  // Null for a name the table does not know; such a call counts as no own tool and no read, and
  // can get as far as the plain executor at the end.
  const protocol::ToolSpec* tool = protocol::find_tool(name);
  const protocol::OwnTool own = tool != nullptr ? tool->own : protocol::OwnTool::None;

  SessionEvent invocation{
      SessionEvent::ToolInvocation{time::now_utc(), call.id, name, parsed_arguments, trace}};
  // Settled before anything is recorded, since it decides whether the invocation may be held back.
  const bool needs_approval = tool_call_needs_approval(parts.config.safety_mode, name, arguments);
  // A read that needs no approval is recorded with its result; every other
  // call is on record before anything of it happens.
  const bool read_only = tool != nullptr && tool->read_only_group && own == protocol::OwnTool::None;
  // The order of the tests matters: `hold_read_only_invocations` is asked only about a read
  // without approval, and the append follows whenever it is not asked or answers false.
  if (!(read_only && !needs_approval && hold_read_only_invocations(run, history, {invocation}))) {
    append_turn_events(*parts.assistant_draft, run, history, {invocation});
  }
  history.push_back(std::move(invocation));

  bool approved = true;
  if (needs_approval) {
    approval::ApprovalRequest request{call.id, name, parsed_arguments};
    run.runtime_events.send(RuntimeEvent::ApprovalRequested{call.id, name, request.summary(), trace});
    // Taken now, because the request is moved into the approver on the next line.
    std::string detail = request.detail_text();
    approved = run.approver.request_approval(std::move(request), run.stop);
    // Comes before the answer is announced or recorded, so a wait cut short by cancellation is not
    // logged as a decision.
    throw_if_turn_cancelled(run);
    run.runtime_events.send(RuntimeEvent::ApprovalResolved{call.id, name, approved, trace});
    run.session.append_event(
        SessionEvent::ApprovalResolved{time::now_utc(), call.id, name, approved, std::move(detail), trace},
        run.stop);
  }

  // Shared, because the output handler keeps its own reference and may be copied by the executor;
  // the buffer lives as long as any of them.
  const auto output = std::make_shared<CallOutputBuffer>();
  tools::ToolRunResult result;
  if (!approved) {
    // A denied call sends no `ToolStarted`, yet still gets a recorded result and a `ToolFinished`
    // below.
    result = tools::ToolExecutor::denied(name, arguments);
  } else {
    run.runtime_events.send(RuntimeEvent::ToolStarted{call.id, name, trace});
    // The order of these branches is the order of precedence: the interaction mode can refuse any
    // tool, the controller's own tools run without asking `call_memory.guard`, and a guard's
    // answer replaces the run. A shell call with a blank or unreadable command has no key and
    // falls through to the plain `execute`.
    if (!tool_allowed_in_interaction_mode(parts.config.interaction_mode, name, arguments)) {
      result = interaction_mode_refusal(parts.config.interaction_mode, name);
    } else if (own != protocol::OwnTool::None) {
      result = run_own_tool(parts, own, name, arguments, scope, history, run, created_handle_ids);
    } else if (std::optional<tools::ToolRunResult> skipped =
                   run.call_memory.guard(scope.prompt, name, arguments)) {
      result = std::move(*skipped);
    } else if (tool != nullptr && tool->kind == protocol::ToolKind::Shell && bash_command_key(arguments)) {
      const tools::OutputHandler on_output = [output, events = run.runtime_events, call_id = call.id, name,
                                              trace](std::string stream, std::string chunk) {
        // Buffered before the event is sent, because the event moves both strings away.
        output->add(stream, chunk);
        events.send(RuntimeEvent::ToolOutputChunk{call_id, name, std::move(stream), std::move(chunk), trace});
      };
      try {
        result = parts.tools.execute_inner(run.workspace, call, on_output, run.stop);
      } catch (...) {
        // A throw from the streaming run becomes a failed result, so output gathered so far is
        // still recorded with it, unless the check below finds the turn cancelled.
        result = tools::execution_failure(name, current_exception_as_error());
      }
    } else {
      result = parts.tools.execute(run.workspace, call, run.stop);
    }
    throw_if_turn_cancelled(run);
  }

  // Failed results are not noted, so a failed command is not remembered as done.
  if (result.ok) run.call_memory.note_success(name, arguments);

  // The command's output and the result are recorded together.
  std::vector<SessionEvent> finished;
  // The loop owns the snapshot, so moving the strings out of it leaves the buffer untouched.
  // Chunks are added before the result, in the order they arrived.
  for (auto& [stream, text] : output->copy()) {
    finished.push_back(SessionEvent::ToolOutputChunk{time::now_utc(), call.id, name, std::move(stream),
                                                     std::move(text), trace});
  }
  // Copies the content, which the `ToolFinished` event at the end moves away.
  SessionEvent recorded{
      SessionEvent::ToolResult{time::now_utc(), call.id, name, result.ok, result.content, trace}};
  finished.push_back(recorded);
  // The background append takes `finished` for itself, hence the separate `recorded` for the
  // history. Only the result is pushed there; the output chunks go with the append.
  append_turn_events(*parts.assistant_draft, run, history, std::move(finished), TurnAppend::InBackground);
  history.push_back(std::move(recorded));
  run.runtime_events.send(RuntimeEvent::ToolFinished{call.id, name, result.ok, std::move(result.summary),
                                                     std::move(result.content), trace});
}

}  // namespace kelvane::controller
