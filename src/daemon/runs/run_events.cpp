/*
 * Builds the JSON for run events on their way into the run store and back out to clients. Going
 * in, PayloadMembers collects the members of one payload, KindFields adds those that depend on the
 * event's variant, and json::to_data turns the result into the value that the append functions
 * store. Coming out, run_event_fields gives a stored row one shape, shared by the single value,
 * the list and the server-sent event.
 */
#include "daemon/runs/run_events.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include "controller/runtime_event.hpp"
#include "daemon/runs/run_queue.hpp"
#include "json/data.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/write.hpp"
#include "log/best_effort.hpp"
#include "session/record/event_records.hpp"
#include "state/run_store.hpp"

namespace kelvane::daemon {
namespace {

/// A payload's members as they are added; the data value it becomes has
/// its keys in byte order.
struct PayloadMembers {
  json::Object members;

  void add(const char* key, json::Value value);
  void add_text(const char* key, const std::string& text) { add(key, json::Value(text)); }
  void add_texts(const char* key, const std::vector<std::string>& texts);
  // An empty optional keeps its key with a null value, so the set of keys for a kind does not
  // change with the data: an attempt of 2 is written as 2, a missing one as null.
  template <class T>
  void add_or_null(const char* key, const std::optional<T>& value) {
    add(key, value ? json::Value(*value) : json::Value(nullptr));
  }
};

// Appends without looking for an earlier member of the same name, so callers must add each key
// once.
void PayloadMembers::add(const char* key, json::Value value) {
  members.push_back(json::Member{key, std::move(value)});
}

// An empty vector becomes an empty array, not null.
void PayloadMembers::add_texts(const char* key, const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.emplace_back(text);
  add(key, json::Value(std::move(out)));
}

/// The kind's own keys but "trace", added to `out` (which holds "kind").
struct KindFields {
  // A reference, so the const call operators can still add to the caller's payload, which must
  // outlive the visitor. std::visit needs an overload for each alternative of the event's variant,
  // so a new alternative needs one here too.
  PayloadMembers& out;

  void operator()(const controller::RuntimeEvent::UserPrompt& e) const { out.add_text("prompt", e.prompt); }
  void operator()(const controller::RuntimeEvent::ModelRequestStarted& e) const {
    out.add("iteration", e.iteration);
  }
  void operator()(const controller::RuntimeEvent::AssistantDelta& e) const {
    out.add_text("content", e.content);
  }
  // Same single key as AssistantDelta, so a reader must look at "kind" to tell the two apart.
  void operator()(const controller::RuntimeEvent::AssistantDraftSync& e) const {
    out.add_text("content", e.content);
  }
  void operator()(const controller::RuntimeEvent::AssistantToolCalls& e) const {
    out.add_texts("names", e.names);
  }
  // Only the message is a plain text here; an event that carries nothing else still writes the
  // other eight keys as null.
  void operator()(const controller::RuntimeEvent::Progress& e) const {
    out.add_or_null("request_id", e.request_id);
    out.add_or_null("status", e.status);
    out.add_or_null("queue_summary", e.queue_summary);
    out.add_or_null("retry_count", e.retry_count);
    out.add_or_null("attempt", e.attempt);
    out.add_or_null("max_retries", e.max_retries);
    out.add_or_null("next_delay_ms", e.next_delay_ms);
    out.add_or_null("milestone", e.milestone);
    out.add_text("message", e.message);
  }
  void operator()(const controller::RuntimeEvent::ProtocolRepair& e) const {
    out.add_text("summary", e.summary);
  }
  void operator()(const controller::RuntimeEvent::AssistantMessageSaved& e) const {
    out.add_text("content", e.content);
    out.add("tool_calls", record_list(e.tool_calls));
    out.add_or_null("finish_reason", e.finish_reason);
  }
  // The tool and approval events each repeat both call_id and name, so a stored row names its tool
  // without a lookup in earlier rows.
  void operator()(const controller::RuntimeEvent::ToolStarted& e) const {
    out.add_text("call_id", e.call_id);
    out.add_text("name", e.name);
  }
  void operator()(const controller::RuntimeEvent::ToolFinished& e) const {
    out.add_text("call_id", e.call_id);
    out.add_text("name", e.name);
    out.add("success", e.success);
    out.add_text("summary", e.summary);
    out.add_text("content", e.content);
  }
  void operator()(const controller::RuntimeEvent::ToolOutputChunk& e) const {
    out.add_text("call_id", e.call_id);
    out.add_text("name", e.name);
    out.add_text("stream", e.stream);
    out.add_text("content", e.content);
  }
  void operator()(const controller::RuntimeEvent::ApprovalRequested& e) const {
    out.add_text("call_id", e.call_id);
    out.add_text("name", e.name);
    out.add_text("summary", e.summary);
  }
  void operator()(const controller::RuntimeEvent::ApprovalResolved& e) const {
    out.add_text("call_id", e.call_id);
    out.add_text("name", e.name);
    out.add("approved", e.approved);
  }
  void operator()(const controller::RuntimeEvent::CancellationRequested& e) const {
    out.add_or_null("request_id", e.request_id);
  }
  void operator()(const controller::RuntimeEvent::CancellationResolved& e) const {
    out.add_or_null("request_id", e.request_id);
    out.add("success", e.success);
    out.add_text("summary", e.summary);
  }
  void operator()(const controller::RuntimeEvent::ContextHandleCreated& e) const {
    out.add_text("handle_id", e.handle_id);
    out.add_text("handle_kind", e.handle_kind);
    out.add("byte_size", e.byte_size);
  }
  void operator()(const controller::RuntimeEvent::RecursiveCallStarted& e) const {
    out.add_text("recursive_call_id", e.recursive_call_id);
    // The capitalised name, unlike the session record's "analysis".
    out.add("mode", std::string(session::display_name(e.mode)));
    out.add_texts("context_handle_ids", e.context_handle_ids);
  }
  void operator()(const controller::RuntimeEvent::RecursiveCallFinished& e) const {
    out.add_text("recursive_call_id", e.recursive_call_id);
    out.add("success", e.success);
    out.add_text("summary", e.summary);
    out.add_texts("referenced_handle_ids", e.referenced_handle_ids);
  }
  void operator()(const controller::RuntimeEvent::TurnComplete& e) const {
    out.add_or_null("finish_reason", e.finish_reason);
  }
  // The text goes under "message" here, whereas a lifecycle event that reports a failure puts it
  // under "error".
  void operator()(const controller::RuntimeEvent::Error& e) const { out.add_text("message", e.message); }
};

// Returns the open member list instead of a finished value, so that the overload with a detail can
// add one more key before the conversion.
PayloadMembers lifecycle_members(std::string_view status) {
  PayloadMembers out;
  out.add("at", daemon_time(time::now_utc()));
  out.add("kind", std::string("lifecycle"));
  out.add("status", std::string(status));
  return out;
}

/// A stored row as `run_event_value` holds it, keys in byte order.
json::Value run_event_fields(const state::RunEventRecord& record) {
  // The outer "at" comes from the row, while the payload under "event" has its own "at" from when
  // it was built, so the two can differ. run_event_sse_payload writes this object without passing
  // through json::to_data, so a new key has to be placed in sorted position by hand.
  return json::Object{{"at", daemon_time(record.at)},
                      {"event", json::from_nlohmann(record.event)},
                      {"id", record.id},
                      {"run_id", record.run_id}};
}

}  // namespace

std::string daemon_time(time::Timestamp t) { return time::format_rfc3339(t, time::UtcMark::Z); }

json::Data runtime_event_payload(const controller::RuntimeEvent& event) {
  PayloadMembers out;
  out.add("kind", std::string(event.kind_name()));
  // Fills `out` through the reference held by the temporary visitor; "kind" is already in, and the
  // visitor must not add it again.
  std::visit(KindFields{out}, event.value);
  // Every kind but the prompt says which scope sent it, null where it may
  // not know.
  if (!std::holds_alternative<controller::RuntimeEvent::UserPrompt>(event.value)) {
    const session::ExecutionTrace* trace = event.trace();
    out.add("trace", trace != nullptr ? record_fields(*trace) : json::Value(nullptr));
  }
  // Read from the clock when the payload is built, not taken from the event, so time spent waiting
  // in a channel shows up as a later "at".
  out.add("at", daemon_time(time::now_utc()));
  return json::to_data(std::move(out.members));
}

json::Data lifecycle_event(std::string_view status) {
  return json::to_data(std::move(lifecycle_members(status).members));
}

json::Data lifecycle_event(std::string_view status, LifecycleDetail detail, std::string_view text) {
  PayloadMembers out = lifecycle_members(status);
  // Everything other than Note lands under "error", so a third LifecycleDetail value would need
  // its own case here. With "failed", Error and "no model", the payload gains "error": "no model"
  // beside its status.
  out.add(detail == LifecycleDetail::Note ? "note" : "error", std::string(text));
  return json::to_data(std::move(out.members));
}

void append_runtime_event(const state::RunStore& runs, std::string_view run_id,
                          const controller::RuntimeEvent& event) {
  // Nothing is caught here, so a failed append reaches the caller. The event forwarder in
  // run_execution.cpp relies on that to log the loss and carry on with the next event.
  runs.append_run_event(run_id, runtime_event_payload(event));
}

void append_lifecycle_event(const state::RunStore& runs, std::string_view run_id, std::string_view status) {
  runs.append_run_event(run_id, lifecycle_event(status));
}

void append_lifecycle_event(const state::RunStore& runs, std::string_view run_id, std::string_view status,
                            LifecycleDetail detail, std::string_view text) {
  runs.append_run_event(run_id, lifecycle_event(status, detail, text));
}

json::Data run_event_value(const state::RunEventRecord& record) {
  return json::to_data(run_event_fields(record));
}

// Keeps the order of the records it is given; no records give an empty array.
json::Value run_event_list(const std::vector<state::RunEventRecord>& records) {
  json::Array out;
  out.reserve(records.size());
  for (const state::RunEventRecord& record : records) out.push_back(run_event_fields(record));
  return json::Value(std::move(out));
}

http_server::SseEvent run_event_sse_payload(const state::RunEventRecord& record) {
  try {
    std::string data;
    // Encodes into a local string first, so a failure halfway leaves no partial text in the event
    // that is sent.
    json::append_value(data, run_event_fields(record));
    return http_server::SseEvent{
        .event = "run_event", .id = std::to_string(record.id), .data = std::move(data)};
  } catch (const std::exception&) {
    // One row that cannot be encoded still yields an event instead of an exception in the caller.
    // Without an id, a client following the server-sent events standard keeps its last event id,
    // that of the latest row it received with one: after row 41 and a failed row 42 it still holds
    // 41.
    log::best_effort_failed("kelvane::daemon", "encode run event");
    return http_server::SseEvent{.event = "run_event", .id = std::nullopt, .data = "{}"};
  }
}

}  // namespace kelvane::daemon
