#pragma once
// Ready-made answers of the hosted service for scripting a `StandIn`: bodies
// of the catalogue, remote-session, global-state, pairing and cancel calls,
// and the server-sent-event frames of a streamed chat completion.
//
//   svc.on("POST", "/v1/chat/completions").sse({
//       hosted::content_delta("Hel"), pause(20ms), hosted::content_delta("lo"),
//       hosted::finish("stop"), hosted::done()});

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/stand_in.hpp"

namespace kelvane::testing::hosted {

// --- Catalogue -------------------------------------------------------------

/// GET /v1/agent-capabilities: one model `model` ("Model One") with tools
/// and streaming, which is also the default.
nlohmann::json agent_capabilities(std::string_view model = "m1");
/// GET /v1/models: one model that supports chat and tools.
nlohmann::json models_list(std::string_view model = "m1");
/// Scripts both catalogue calls: capabilities answer 200 with
/// `agent_capabilities(model)` and /v1/models answers with `models_list`.
void serve_catalogue(StandIn& svc, std::string_view model = "m1");

// --- Chat completion stream frames ----------------------------------------

/// "data: {payload}\n\n".
std::string sse_frame(std::string_view payload);
/// A JSON payload written compactly as one frame.
std::string sse_json(const nlohmann::json& payload);
/// A chunk whose one choice's delta carries `text` as content.
std::string content_delta(std::string_view text);
/// The first fragment of a tool call: index, id, type "function", name and
/// the start of its argument text.
std::string tool_call_start(std::uint64_t index, std::string_view id, std::string_view name,
                            std::string_view arguments = "");
/// A later fragment of a tool call: only more argument text.
std::string tool_call_arguments(std::uint64_t index, std::string_view arguments);
/// A chunk with an empty delta and a finish reason ("stop", "tool_calls").
std::string finish(std::string_view reason);
/// "data: [DONE]\n\n".
std::string done();
/// A whole streamed reply that only talks: `text`, finish "stop".
Reply answer(std::string_view text);
/// A whole streamed reply asking for one tool call, finish "tool_calls".
Reply calls(std::string_view id, std::string_view name, std::string_view arguments);

/// {"kelvane_progress": fields}, e.g. {{"request_status","queued"},
/// {"queue_summary","2 requests ahead"}}.
std::string progress(const nlohmann::json& fields);
/// {"error":{"message": message}}; "request ended with status queued" makes
/// the client retry.
std::string error_frame(std::string_view message);
/// ": keepalive\n\n", a comment the client ignores.
std::string keepalive();

/// A JSON error body with the service's retry hint, {"retry_after_seconds":N}.
nlohmann::json retry_after(std::uint64_t seconds);

// --- Remote sessions and global state ---------------------------------------

/// A `RemoteSessionView` with user "u", project "p" and the given fields.
nlohmann::json remote_session(std::string_view id = "r1", std::string_view model = "m1",
                              std::string_view cwd = "/w", std::string_view api_base_url = "");
/// {"first_seq": first, "last_seq": last}.
nlohmann::json pushed_events(std::uint64_t first, std::uint64_t last);
/// {"pushed": n}: the answer of the context-handle, artifact and global-state pushes.
nlohmann::json pushed(std::uint64_t n);
/// One `RemoteSessionEventView`.
nlohmann::json remote_event(std::uint64_t seq, std::string_view kind, std::string_view at,
                            const nlohmann::json& payload);
/// One `RemoteGlobalStateView`.
nlohmann::json global_state_entry(std::string_view key, const nlohmann::json& payload,
                                  std::string_view updated_at = "2030-01-01T00:00:00Z");

/// Scripts a small working remote-session service for session `id`:
/// registering (POST /v1/kelvane/sessions) answers 201 with a record of id
/// `id` made from the request (no title, no events yet); GET and PATCH of
/// the session answer `remote_session(id)`; pushed events are numbered from 1 on and kept, and
/// GET .../events returns them honouring "after_seq" and "limit"; the pushes
/// of context handles, artifacts and global state answer {"pushed": count};
/// their GETs answer [].
void serve_remote_sessions(StandIn& svc, std::string_view id = "r1");

/// What `serve_sync_pushes` has received, by remote id (as it stands in the
/// path): the events in arrival order, and the bodies of the other pushes.
struct SyncPushes {
  mutable std::mutex mutex;
  std::map<std::string, std::vector<nlohmann::json>> events;
  std::map<std::string, std::vector<nlohmann::json>> handles;
  std::map<std::string, std::vector<nlohmann::json>> artifacts;
  std::vector<nlohmann::json> global_state;

  std::vector<nlohmann::json> events_of(const std::string& remote_id) const;
};

/// Scripts the background sync's pushes for every remote id: events are
/// numbered from 1 per id and answered {"first_seq","last_seq"}; context
/// handles, artifacts and global state are answered {"pushed": n}. A route
/// scripted for one exact path (a fault) takes precedence.
std::shared_ptr<SyncPushes> serve_sync_pushes(StandIn& svc);

// --- Cancellation -------------------------------------------------------------

/// Scripts both cancel endpoints for every request id: the agent-turn one
/// answers `agent_turn_status`, the request one `request_status`.
void serve_cancel(StandIn& svc, int agent_turn_status, int request_status,
                  std::string_view body = R"({"cancelled":true})");

// --- Pairing -----------------------------------------------------------------

/// The answer that starts a pairing, its verification page on `base_url`.
nlohmann::json pairing_created(std::string_view base_url, std::uint64_t poll_interval_ms = 500);
nlohmann::json pairing_pending();
nlohmann::json pairing_approved(std::string_view api_key = "k2", std::string_view project_id = "p",
                                std::string_view project_name = "P");

// --- Audit ---------------------------------------------------------------------

/// Answers 200 with the request's own body (for /v1/rust/*).
ReplyFunction echo_json();

}  // namespace kelvane::testing::hosted
