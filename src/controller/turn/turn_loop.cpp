#include "controller/turn/turn_loop.hpp"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/http_error.hpp"
#include "client/service_kind.hpp"
#include "client/streamed_assistant_response.hpp"
#include "client/transport/answer_limit.hpp"
#include "client/transport/chat_limits.hpp"
#include "controller/controller_parts.hpp"
#include "controller/model_readiness.hpp"
#include "controller/protocol_repair.hpp"
#include "controller/stream_forwarding.hpp"
#include "controller/system_prompt.hpp"
#include "controller/tool_calls/read_only_groups.hpp"
#include "controller/tool_calls/tool_call_plan.hpp"
#include "controller/turn/server_reply_fields.hpp"
#include "controller/turn_records.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "protocol/chat_completion_request.hpp"
#include "session/store/chat_history.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
#include "tools/tool_definitions.hpp"

namespace kelvane::controller {
namespace {

constexpr std::uint64_t kMaxScopePasses = 32;
constexpr std::chrono::seconds kScopeTimeLimit{600};
/// Repairs allowed in one pass; the next one needed ends the scope.
constexpr std::size_t kMaxRepairReissues = 2;
constexpr std::uint64_t kBytesPerToken = 4;
constexpr std::string_view kTurnLoopLogTarget = "kelvane::controller";

constexpr std::string_view kAuthFailurePrefix =
    "API authentication failed. Your API key may be expired or invalid. Update your API key in the config "
    "file or environment variable and restart the session. Original error: ";
constexpr std::string_view kPassLimitMessage = "assistant exceeded the maximum tool loop iterations";

/// Bytes of message content a request may carry: the context window less
/// the room kept for the reply (the output limit the request asks for),
/// four bytes a token. A reserve that is not below the window (a catalogue
/// whose output limit reaches its context size) becomes half the window,
/// so that the budget never falls to nothing.
std::uint64_t history_budget_bytes(std::uint64_t context_limit_tokens, std::uint64_t output_reserve_tokens) {
  const std::uint64_t reserve =
      output_reserve_tokens < context_limit_tokens ? output_reserve_tokens : context_limit_tokens / 2;
  return (context_limit_tokens - reserve) * kBytesPerToken;
}

std::uint64_t message_content_bytes(const std::vector<vesk_core::models::ChatMessage>& messages) {
  std::uint64_t bytes = 0;
  for (const auto& message : messages) bytes += message.content.size();
  return bytes;
}

/// The chat history whose content and overhead (`request_overhead_bytes`)
/// together fit `fit_bytes`: the history shrinks by content alone, so it is
/// built again with less room by what its overhead took, until it fits (a
/// few rounds; what cannot shrink further is judged by the caller).
std::vector<vesk_core::models::ChatMessage> fitted_history(const std::vector<session::SessionEvent>& history,
                                                           session::ChatScope scope,
                                                           std::uint64_t fit_bytes) {
  constexpr int kFitRounds = 4;
  std::uint64_t room = fit_bytes;
  std::vector<vesk_core::models::ChatMessage> messages =
      session::build_chat_history_for_scope(history, scope, room);
  for (int round = 1; round < kFitRounds; ++round) {
    const std::uint64_t used = message_content_bytes(messages) + client::request_overhead_bytes(messages, {});
    if (used <= fit_bytes || room == 0) break;
    const std::uint64_t excess = used - fit_bytes;
    room = excess < room ? room - excess : 0;
    messages = session::build_chat_history_for_scope(history, scope, room);
  }
  return messages;
}

/// The tools a request offers, with what every request needs of them made
/// once: each pass of every scope offers one of the same four lists.
struct OfferedTools {
  const std::vector<vesk_core::models::ChatToolDefinition>* definitions = nullptr;
  /// The request's "tools" text.
  std::string json;
  /// What the definitions add to a request's size in the history budget.
  std::uint64_t overhead_bytes = 0;
};

const OfferedTools& offered_tools(bool reasoning_enabled, bool writes_enabled) {
  // Each list is made the first time a request offers it.
  static std::array<std::once_flag, 4> made;
  static std::array<OfferedTools, 4> lists;
  const std::size_t i = (reasoning_enabled ? 2 : 0) + (writes_enabled ? 1 : 0);
  std::call_once(made[i], [&] {
    const auto& definitions = tools::tool_definitions(reasoning_enabled, writes_enabled);
    lists[i] = OfferedTools{&definitions, protocol::write_chat_tools(definitions),
                            client::request_overhead_bytes({}, definitions)};
  });
  return lists[i];
}

/// Sends `Error` and appends the "error" event, then hands back the error to
/// end the scope with. Unlike `record_error_and_fail`, a failed append is
/// the error the scope ends with.
Error report_scope_failure(const RunContext& run, const session::ExecutionTrace& trace, Error error) {
  const std::string message = error.what();
  run.runtime_events.send(RuntimeEvent::Error{message, trace, error.causes()});
  run.session.append_event(session::SessionEvent::Error{time::now_utc(), message, trace}, run.stop);
  return error;
}

}  // namespace

ScopeResult run_scope(const ControllerParts& parts, RunContext& run,
                      std::vector<session::SessionEvent>& history, ScopeConfig scope) {
  const session::ExecutionTrace& trace = scope.trace;
  const auto fail = [&](std::string_view message, std::vector<std::string> causes = {}) {
    return record_error_and_fail(run.session, run.runtime_events, message, trace, std::move(causes));
  };

  session::SessionEvent user_message{
      session::SessionEvent::UserMessage{time::now_utc(), scope.prompt, trace}};
  run.session.append_event(user_message, run.stop);
  history.push_back(std::move(user_message));

  try {
    check_selected_model_ready(parts.client, parts.config, run.workspace, run.stop);
  } catch (const std::exception&) {
    Error error = current_exception_as_error();
    throw_if_turn_cancelled(run);
    throw report_scope_failure(run, trace, std::move(error));
  }

  std::vector<std::string> created_handle_ids;
  // What the server wants back with its replies of this scope.
  ServerReplyFields server_fields;
  const auto started = std::chrono::steady_clock::now();
  const bool reasoning_enabled = parts.config.reasoning_mode != config::ReasoningMode::Standard;
  const bool writes_enabled = scope.mode == session::RecursiveCallMode::Execute &&
                              parts.config.interaction_mode == config::InteractionMode::Apply;
  const session::ChatScope history_scope =
      scope.is_child ? session::ChatScope::Nested : session::ChatScope::TopLevel;
  // A plain server gets call ids in the one form all of them accept, and
  // repair texts in its leading system message.
  const bool plain_server = client::is_plain_service(parts.client.base_url());

  for (std::uint64_t pass = 1; pass <= kMaxScopePasses; ++pass) {
    if (std::chrono::steady_clock::now() - started >= kScopeTimeLimit) {
      throw fail(fmt::format("turn exceeded {} second time limit", kScopeTimeLimit.count()));
    }
    run.runtime_events.send(RuntimeEvent::ModelRequestStarted{pass, trace});

    std::vector<vesk_core::models::ChatMessage> repairs;
    const auto reissue = [&](std::string_view summary, vesk_core::models::ChatMessage repair) {
      run.runtime_events.send(RuntimeEvent::ProtocolRepair{std::string(summary), trace});
      repairs.push_back(std::move(repair));
    };

    client::StreamedAssistantResponse reply;
    // A request refused for its size is built again, once, within the
    // limits the refusal stated.
    bool resent_within_limits = false;
    for (;;) {
      // The settings' limits, lowered by what the service said of its own.
      const client::ChatLimits limits = parts.client.chat_limits();
      const std::uint64_t context_limit_tokens = limits.context_tokens;
      const std::uint64_t max_context_bytes = history_budget_bytes(context_limit_tokens, limits.max_tokens);
      const OfferedTools& offered = offered_tools(reasoning_enabled, writes_enabled);
      const auto& tools = *offered.definitions;
      std::vector<vesk_core::models::ChatMessage> messages{system_message(
          run.workspace, parts.config.reasoning_mode, parts.config.interaction_mode, trace, scope.mode,
          scope.context_handle_ids, run.repo_summary, run.memory, run.skill_context)};
      // The history is made to fit the budget beside what else the request
      // carries: the system message, the tool definitions, each message's
      // template and its calls. A window stated by the service is then
      // respected from the first request, not learned from a refusal. A
      // thirty-second of the budget is kept for what four bytes a token
      // misses (JSON framing, denser text).
      const std::uint64_t fixed_bytes = messages.front().content.size() +
                                        client::request_overhead_bytes(messages, {}) +
                                        offered.overhead_bytes + max_context_bytes / 32;
      for (auto& message :
           fitted_history(history, history_scope,
                          fixed_bytes < max_context_bytes ? max_context_bytes - fixed_bytes : 0)) {
        messages.push_back(std::move(message));
      }
      server_fields.attach(messages, parts.config.api_base_url, parts.config.model);
      if (plain_server) session::fit_call_ids_for_plain_server(messages);

      const std::uint64_t bytes = message_content_bytes(messages);
      if (bytes > max_context_bytes / 3) {
        KLOG_EVENT(
            log::Level::Warn, kTurnLoopLogTarget,
            "chat history approaching context limit; consider compacting the session or starting a new one",
            {"bytes", bytes}, {"max_context_bytes", max_context_bytes});
      }
      if (bytes > max_context_bytes) {
        throw fail(
            fmt::format("Chat history is too large (~{}KB, context limit ~{}K tokens). Use /compact or start "
                        "a new session.",
                        bytes / 1024, context_limit_tokens / 1000));
      }
      add_repair_messages(messages, repairs, plain_server);

      StreamDeltaForwarder forwarder(parts.assistant_draft, run.runtime_events, trace);
      try {
        reply = parts.client.stream_chat(
            std::move(messages), tools, offered.json,
            request_metadata(parts.config.reasoning_mode, trace, scope.context_handle_ids),
            forwarder.callback(), run.stop,
            // The last step's results are stored while the service works.
            [&session = run.session] { session.complete_started_append(); });
        forwarder.flush();
      } catch (const std::exception& e) {
        // The last step's results were being stored meanwhile; their
        // failure is the one to report.
        run.session.finish_appends();
        throw_if_turn_cancelled(run);
        const Error error = current_exception_as_error();
        // Nothing of a reply past the answer limit is kept, not even as a
        // draft that a later interruption would record.
        if (client::is_answer_too_large(error)) parts.assistant_draft->clear();
        if (client::is_auth_error(e)) throw fail(std::string(kAuthFailurePrefix) + e.what(), error.causes());
        if (error.find<client::ChatLimitsLowered>() != nullptr && !resent_within_limits) {
          resent_within_limits = true;
          continue;
        }
        std::optional<vesk_core::models::ChatMessage> repair = protocol_repair_message(error);
        if (!repair) throw fail(error.what(), error.causes());
        if (repairs.size() >= kMaxRepairReissues) throw fail(kMalformedToolCallRepairLimit);
        reissue(kMalformedToolCallRepairSummary, std::move(*repair));
        continue;
      }
      run.session.finish_appends();

      if (reply.tool_calls.empty() && text::trim(reply.content).empty()) {
        std::optional<vesk_core::models::ChatMessage> repair =
            protocol_repair_message(Error(std::string(kEmptyReplyError)));
        if (!repair) throw fail(kEmptyReplyError);
        if (repairs.size() >= kMaxRepairReissues) throw fail(kEmptyReplyRepairLimit);
        reissue(kEmptyReplyRepairSummary, std::move(*repair));
        continue;
      }
      if (should_repair_unapplied_source_completion(scope.prompt, reply.content, !reply.tool_calls.empty())) {
        if (repairs.size() >= kMaxRepairReissues) throw fail(kUnappliedSourceRepairLimit);
        reissue(kUnappliedSourceRepairSummary, unapplied_source_repair_message());
        continue;
      }
      break;
    }

    if (reply.tool_calls.empty()) {
      // A reply can be megabytes: while it is stored (and indexed) it is
      // held by the event alone, and the draft is let go; the draft comes
      // back should the append fail.
      session::SessionEvent saved{session::SessionEvent::AssistantMessage{time::now_utc(),
                                                                          std::move(reply.content),
                                                                          {},
                                                                          reply.protocol_recoveries,
                                                                          reply.finish_reason,
                                                                          trace}};
      const std::string& content = std::get<session::SessionEvent::AssistantMessage>(saved.value).content;
      parts.assistant_draft->clear();
      try {
        run.session.append_event(saved, run.stop);
      } catch (...) {
        parts.assistant_draft->replace(content);
        throw;
      }
      RuntimeEvent::AssistantMessageSaved saved_event{content, {}, reply.finish_reason, trace};
      std::string answer = content;
      history.push_back(std::move(saved));
      run.runtime_events.send(std::move(saved_event));
      return ScopeResult{std::move(answer), std::move(created_handle_ids), std::move(reply.finish_reason),
                         true};
    }
    server_fields.keep(reply, parts.config.api_base_url, parts.config.model);
    std::vector<session::ToolCallRecord> records;
    records.reserve(reply.tool_calls.size());
    for (const auto& call : reply.tool_calls) records.push_back(chat_tool_call_to_record(call));
    session::SessionEvent saved{session::SessionEvent::AssistantMessage{
        time::now_utc(), reply.content, records, reply.protocol_recoveries, reply.finish_reason, trace}};
    RuntimeEvent::AssistantMessageSaved saved_event{reply.content, std::move(records), reply.finish_reason,
                                                    trace};
    // The reply goes to the session with the invocations of its first step,
    // in one append (`append_turn_events`).
    run.held_reply = HeldReply{std::move(saved), std::move(saved_event)};
    try {
      execute_planned_tool_calls(parts, reply.tool_calls, scope, history, run, created_handle_ids);
    } catch (...) {
      // A step that failed before recording anything still leaves the reply
      // in the session, as it would have been before the step began; the
      // step's error is the one the scope ends with.
      if (run.held_reply) {
        try {
          append_turn_events(*parts.assistant_draft, run, history, {});
        } catch (const std::exception&) {
          log::best_effort_failed("kelvane::controller", "store held reply");
        }
      }
      throw;
    }
  }

  throw report_scope_failure(run, trace, Error(std::string(kPassLimitMessage)));
}

}  // namespace kelvane::controller
