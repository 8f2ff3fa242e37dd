#include "support/hosted_fixtures.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace kelvane::testing::hosted {

using nlohmann::json;

json agent_capabilities(std::string_view model) {
  // nlohmann/json reads a brace list of string-first pairs as an object, so lists are spelled
  // json::array. Here the inner braces make one model object and array() puts it in a list of one.
  return {{"default_model", model},
          {"aliases", json::array()},
          {"models", json::array({{{"id", model},
                                   {"name", "Model One"},
                                   {"supports_tools", true},
                                   {"supports_streaming", true}}})}};
}

json models_list(std::string_view model) {
  return {{"data", json::array({{{"id", model}, {"supports_chat", true}, {"supports_tools", true}}})}};
}

void serve_catalogue(StandIn& svc, std::string_view model) {
  svc.on("GET", "/v1/agent-capabilities").json(200, agent_capabilities(model));
  svc.on("GET", "/v1/models").json(200, models_list(model));
}

// The blank line ends the event. A line break inside `payload` would start a line without the
// "data: " prefix, so payloads must be a single line.
std::string sse_frame(std::string_view payload) {
  std::string out = "data: ";
  out += payload;
  out += "\n\n";
  return out;
}

// dump() without an indent writes one line and escapes line feeds inside strings, which keeps any
// text within the single line that sse_frame needs.
std::string sse_json(const json& payload) { return sse_frame(payload.dump()); }

// The whole text goes out in one delta, so the client has no pieces to join. A test of joining has
// to list several content_delta frames itself.
Reply answer(std::string_view text) { return Reply::sse({content_delta(text), finish("stop"), done()}); }

Reply calls(std::string_view id, std::string_view name, std::string_view arguments) {
  return Reply::sse({tool_call_start(0, id, name, arguments), finish("tool_calls"), done()});
}

std::string content_delta(std::string_view text) {
  return sse_json(json{{"choices", json::array({{{"delta", {{"content", text}}}}})}});
}

// `arguments` is sent as a JSON string, not as a nested object: {"a":1} travels as "{\"a\":1}".
// That is why it can be cut at any character and continued by tool_call_arguments.
std::string tool_call_start(std::uint64_t index, std::string_view id, std::string_view name,
                            std::string_view arguments) {
  json call = {{"index", index},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", arguments}}}};
  return sse_json(json{{"choices", json::array({{{"delta", {{"tool_calls", json::array({call})}}}}})}});
}

// Carries neither id nor name, so `index` is the only link to the call and must equal the one
// given to tool_call_start.
std::string tool_call_arguments(std::uint64_t index, std::string_view arguments) {
  json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
  return sse_json(json{{"choices", json::array({{{"delta", {{"tool_calls", json::array({call})}}}}})}});
}

std::string finish(std::string_view reason) {
  return sse_json(json{{"choices", json::array({{{"delta", json::object()}, {"finish_reason", reason}}})}});
}

// Goes through sse_frame because the marker is not JSON; sse_json would put quotes around it.
std::string done() { return sse_frame(std::string_view("[DONE]")); }

std::string progress(const json& fields) { return sse_json(json{{"kelvane_progress", fields}}); }

std::string error_frame(std::string_view message) {
  return sse_json(json{{"error", {{"message", message}}}});
}

std::string keepalive() { return ": keepalive\n\n"; }

json retry_after(std::uint64_t seconds) { return {{"retry_after_seconds", seconds}}; }

json remote_session(std::string_view id, std::string_view model, std::string_view cwd,
                    std::string_view api_base_url) {
  return {{"id", id},
          {"user_id", "u"},
          {"project_id", "p"},
          {"model", model},
          {"api_base_url", api_base_url},
          {"cwd", cwd},
          {"event_count", 0},
          {"last_event_seq", 0},
          {"created_at_unix", 1700000000},
          {"updated_at_unix", 1700000000}};
}

json pushed_events(std::uint64_t first, std::uint64_t last) {
  return {{"first_seq", first}, {"last_seq", last}};
}

json pushed(std::uint64_t n) { return {{"pushed", n}}; }

json remote_event(std::uint64_t seq, std::string_view kind, std::string_view at, const json& payload) {
  return {{"event_seq", seq}, {"kind", kind}, {"at", at}, {"payload", payload}};
}

json global_state_entry(std::string_view key, const json& payload, std::string_view updated_at) {
  return {{"key", key}, {"payload", payload}, {"updated_at", updated_at}};
}

void serve_remote_sessions(StandIn& svc, std::string_view id) {
  const std::string base = "/v1/kelvane/sessions/" + std::string(id);
  json view = remote_session(id);
  // Registration answers 201 with the whole record made from the request.
  svc.on("POST", "/v1/kelvane/sessions").handle([view](const RecordedRequest& request) {
    const json sent = request.json();
    json made = view;
    made["title"] = nullptr;
    // These fields come from the request alone. One that was not sent becomes null, even where
    // `view` had a default such as model "m1".
    for (const char* key : {"model", "model_display_name", "api_base_url", "cwd"}) {
      made[key] = sent.value(key, json());
    }
    return Reply::json(201, made);
  });
  // Both answers are fixed when the route is set up: a PATCH does not show in a later GET, and
  // event_count stays 0 after events are pushed.
  svc.on("GET", base).json(200, view);
  svc.on("PATCH", base).json(200, view);

  struct Events {
    std::mutex mutex;
    std::vector<json> pushed;  // event views in sequence order
  };
  // Shared by the POST and GET handlers below. Every call makes its own, so two session ids
  // scripted on one service number their events separately.
  auto events = std::make_shared<Events>();
  svc.on("POST", base + "/events").handle([events](const RecordedRequest& request) {
    json body = request.json();
    // Held for the whole batch, so its numbers are consecutive and match the range answered. With
    // 2 events held, a batch of 3 gets 3, 4 and 5 and the answer is first 3, last 5; an empty
    // batch answers first 3, last 2.
    std::lock_guard lock(events->mutex);
    std::uint64_t first = events->pushed.size() + 1;
    for (const json& e : body.at("events")) {
      events->pushed.push_back(remote_event(events->pushed.size() + 1, e.at("kind").get<std::string>(),
                                            e.at("at").get<std::string>(), e.at("payload")));
    }
    return Reply::json(200, pushed_events(first, events->pushed.size()));
  });
  svc.on("GET", base + "/events").handle([events](const RecordedRequest& request) {
    // "after_seq" is exclusive, and its default of 0 lets everything through because numbering
    // starts at 1. The default limit is the largest 64-bit value, so it sets no cap. With 5 events
    // held, after_seq=2 and limit=2 give events 3 and 4.
    std::uint64_t after = std::stoull(request.param("after_seq").value_or("0"));
    std::uint64_t limit = std::stoull(request.param("limit").value_or("18446744073709551615"));
    json page = json::array();
    std::lock_guard lock(events->mutex);
    for (const json& e : events->pushed) {
      if (e.at("event_seq").get<std::uint64_t>() > after && page.size() < limit) page.push_back(e);
    }
    return Reply::json(200, page);
  });

  // Makes a handler that counts the list named `list_key` and drops its contents. The closure
  // keeps only the pointer, so pass a string literal or something else that outlives the service.
  auto count_pushed = [](const char* list_key) {
    return [list_key](const RecordedRequest& request) {
      return Reply::json(200, pushed(request.json().at(list_key).size()));
    };
  };
  svc.on("POST", base + "/context-handles").handle(count_pushed("handles"));
  svc.on("POST", base + "/artifacts").handle(count_pushed("artifacts"));
  svc.on("POST", "/v1/kelvane/global-state").handle(count_pushed("entries"));
  svc.on("GET", base + "/context-handles").json(200, json::array());
  svc.on("GET", base + "/artifacts").json(200, json::array());
  svc.on("GET", "/v1/kelvane/global-state").json(200, json::array());
}

std::vector<json> SyncPushes::events_of(const std::string& remote_id) const {
  std::lock_guard lock(mutex);
  // find rather than operator[], so asking about an unknown id adds no entry. The result is a copy
  // made under the lock and stays steady while further pushes arrive.
  const auto found = events.find(remote_id);
  return found == events.end() ? std::vector<json>{} : found->second;
}

std::shared_ptr<SyncPushes> serve_sync_pushes(StandIn& svc) {
  // The caller and both handlers share this record. A test reading its fields directly while
  // pushes may still arrive must hold `mutex`; events_of does that itself.
  auto received = std::make_shared<SyncPushes>();
  const std::string sessions = "/v1/kelvane/sessions/";
  svc.on("POST", sessions + "*").handle([received, sessions](const RecordedRequest& request) {
    // For the path /v1/kelvane/sessions/r1/events, `rest` is "r1/events", which splits into id
    // "r1" and what "events". A path with nothing after the id gets 404.
    const std::string rest = request.path.substr(sessions.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return Reply::status(404);
    const std::string id = rest.substr(0, slash);
    const std::string what = rest.substr(slash + 1);
    const json body = request.json();
    std::lock_guard lock(received->mutex);
    if (what == "events") {
      // operator[] creates an empty list for an id seen for the first time, so its numbering
      // starts at 1. Events are kept as they were sent, without an event_seq.
      auto& held = received->events[id];
      const std::uint64_t first = held.size() + 1;
      for (const json& e : body.at("events")) held.push_back(e);
      return Reply::json(200, pushed_events(first, held.size()));
    }
    // The last path part and the body's list name differ for "context-handles", whose list is
    // "handles". Other names leave `key` null and get 404 before either map gains an entry.
    const char* key = what == "context-handles" ? "handles" : what == "artifacts" ? "artifacts" : nullptr;
    if (key == nullptr) return Reply::status(404);
    auto& held = (what == "artifacts" ? received->artifacts : received->handles)[id];
    for (const json& r : body.at(key)) held.push_back(r);
    return Reply::json(200, pushed(body.at(key).size()));
  });
  svc.on("POST", "/v1/kelvane/global-state").handle([received](const RecordedRequest& request) {
    const json body = request.json();
    std::lock_guard lock(received->mutex);
    // Keeps the whole body, so global_state grows by one per push however many entries it holds,
    // unlike handles and artifacts, which are stored item by item.
    received->global_state.push_back(body);
    return Reply::json(200, pushed(body.at("entries").size()));
  });
  return received;
}

// Both endpoints send the same `body`; only the two statuses let a test make one succeed and the
// other fail.
void serve_cancel(StandIn& svc, int agent_turn_status, int request_status, std::string_view body) {
  svc.on("POST", "/v1/agent-turns/*").json(agent_turn_status, std::string(body));
  svc.on("POST", "/v1/request/*").json(request_status, std::string(body));
}

json pairing_created(std::string_view base_url, std::uint64_t poll_interval_ms) {
  return {{"pairing_id", "p1"},
          {"pairing_secret", "s1"},
          {"user_code", "ABCD-EFGH"},
          {"verification_url", std::string(base_url) + "/verify"},
          {"expires_at", "2030-01-01T00:00:00Z"},
          {"poll_interval_ms", poll_interval_ms}};
}

json pairing_pending() { return {{"status", "pending"}}; }

json pairing_approved(std::string_view api_key, std::string_view project_id, std::string_view project_name) {
  return {{"status", "approved"},
          {"api_key", api_key},
          {"project_id", project_id},
          {"project_name", project_name}};
}

ReplyFunction echo_json() {
  return [](const RecordedRequest& request) { return Reply::json(200, request.body); };
}

}  // namespace kelvane::testing::hosted
