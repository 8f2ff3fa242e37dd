#include "daemon/runs/run_events.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "controller/runtime_event.hpp"
#include "daemon/runs/run_queue.hpp"
#include "json/nlohmann_bridge.hpp"
#include "log/best_effort.hpp"
#include "session/record/event_records.hpp"
#include "state/run_store.hpp"

namespace kelvane::daemon {
namespace {

/// A record as a value of a payload, its keys in byte order.
template <class Record>
nlohmann::json record_value(const Record& record) {
  return kelvane::json::to_nlohmann(record_fields(record));
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, session::ExecutionTrace>) {
    return record_value(*value);
  } else {
    return *value;
  }
}

nlohmann::json trace_value(const session::ExecutionTrace& trace) { return record_value(trace); }

/// The kind's own keys, added to `out` (which holds "kind").
struct KindFields {
  nlohmann::json& out;

  void operator()(const controller::RuntimeEvent::UserPrompt& e) const { out["prompt"] = e.prompt; }
  void operator()(const controller::RuntimeEvent::ModelRequestStarted& e) const {
    out["iteration"] = e.iteration;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::AssistantDelta& e) const {
    out["content"] = e.content;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::AssistantDraftSync& e) const {
    out["content"] = e.content;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::AssistantToolCalls& e) const {
    out["names"] = e.names;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::Progress& e) const {
    out["request_id"] = or_null(e.request_id);
    out["status"] = or_null(e.status);
    out["queue_summary"] = or_null(e.queue_summary);
    out["retry_count"] = or_null(e.retry_count);
    out["attempt"] = or_null(e.attempt);
    out["max_retries"] = or_null(e.max_retries);
    out["next_delay_ms"] = or_null(e.next_delay_ms);
    out["milestone"] = or_null(e.milestone);
    out["message"] = e.message;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::ProtocolRepair& e) const {
    out["summary"] = e.summary;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::AssistantMessageSaved& e) const {
    out["content"] = e.content;
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& call : e.tool_calls) calls.push_back(record_value(call));
    out["tool_calls"] = std::move(calls);
    out["finish_reason"] = or_null(e.finish_reason);
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::ToolStarted& e) const {
    out["call_id"] = e.call_id;
    out["name"] = e.name;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::ToolFinished& e) const {
    out["call_id"] = e.call_id;
    out["name"] = e.name;
    out["success"] = e.success;
    out["summary"] = e.summary;
    out["content"] = e.content;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::ToolOutputChunk& e) const {
    out["call_id"] = e.call_id;
    out["name"] = e.name;
    out["stream"] = e.stream;
    out["content"] = e.content;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::ApprovalRequested& e) const {
    out["call_id"] = e.call_id;
    out["name"] = e.name;
    out["summary"] = e.summary;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::ApprovalResolved& e) const {
    out["call_id"] = e.call_id;
    out["name"] = e.name;
    out["approved"] = e.approved;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::CancellationRequested& e) const {
    out["request_id"] = or_null(e.request_id);
    out["trace"] = or_null(e.trace);
  }
  void operator()(const controller::RuntimeEvent::CancellationResolved& e) const {
    out["request_id"] = or_null(e.request_id);
    out["success"] = e.success;
    out["summary"] = e.summary;
    out["trace"] = or_null(e.trace);
  }
  void operator()(const controller::RuntimeEvent::ContextHandleCreated& e) const {
    out["handle_id"] = e.handle_id;
    out["handle_kind"] = e.handle_kind;
    out["byte_size"] = e.byte_size;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::RecursiveCallStarted& e) const {
    out["recursive_call_id"] = e.recursive_call_id;
    // The capitalised name, unlike the session record's "analysis".
    out["mode"] = std::string(session::display_name(e.mode));
    out["context_handle_ids"] = e.context_handle_ids;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::RecursiveCallFinished& e) const {
    out["recursive_call_id"] = e.recursive_call_id;
    out["success"] = e.success;
    out["summary"] = e.summary;
    out["referenced_handle_ids"] = e.referenced_handle_ids;
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::TurnComplete& e) const {
    out["finish_reason"] = or_null(e.finish_reason);
    out["trace"] = trace_value(e.trace);
  }
  void operator()(const controller::RuntimeEvent::Error& e) const {
    out["message"] = e.message;
    out["trace"] = or_null(e.trace);
  }
};

}  // namespace

std::string daemon_time(time::Timestamp t) { return time::format_rfc3339(t, time::UtcMark::Z); }

nlohmann::json runtime_event_payload(const controller::RuntimeEvent& event) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(event.kind_name());
  std::visit(KindFields{out}, event.value);
  out["at"] = daemon_time(time::now_utc());
  return out;
}

nlohmann::json lifecycle_event(std::string_view status) {
  nlohmann::json out = nlohmann::json::object();
  out["at"] = daemon_time(time::now_utc());
  out["kind"] = "lifecycle";
  out["status"] = std::string(status);
  return out;
}

nlohmann::json lifecycle_event(std::string_view status, LifecycleDetail detail, std::string_view text) {
  nlohmann::json out = lifecycle_event(status);
  out[detail == LifecycleDetail::Note ? "note" : "error"] = std::string(text);
  return out;
}

void append_runtime_event(const state::RunStore& runs, std::string_view run_id,
                          const controller::RuntimeEvent& event) {
  runs.append_run_event(run_id, runtime_event_payload(event));
}

void append_lifecycle_event(const state::RunStore& runs, std::string_view run_id, std::string_view status) {
  runs.append_run_event(run_id, lifecycle_event(status));
}

void append_lifecycle_event(const state::RunStore& runs, std::string_view run_id, std::string_view status,
                            LifecycleDetail detail, std::string_view text) {
  runs.append_run_event(run_id, lifecycle_event(status, detail, text));
}

nlohmann::json run_event_value(const state::RunEventRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["at"] = daemon_time(record.at);
  out["event"] = record.event;
  out["id"] = record.id;
  out["run_id"] = record.run_id;
  return out;
}

json::Value run_event_list(const std::vector<state::RunEventRecord>& records) {
  json::Array out;
  out.reserve(records.size());
  for (const state::RunEventRecord& record : records)
    out.push_back(json::from_nlohmann(run_event_value(record)));
  return json::Value(std::move(out));
}

http_server::SseEvent run_event_sse_payload(const state::RunEventRecord& record) {
  try {
    return http_server::SseEvent{.event = "run_event",
                                 .id = std::to_string(record.id),
                                 .data = kelvane::json::dump_compact(run_event_value(record))};
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::daemon", "encode run event");
    return http_server::SseEvent{.event = "run_event", .id = std::nullopt, .data = "{}"};
  }
}

}  // namespace kelvane::daemon
