#pragma once
// The run events of daemon runs: the JSON payload stored for each runtime
// event of a run's turn, the lifecycle events that mark a run's start and
// end, and the server-sent event that carries one stored row to a client.
//
// Every payload is a data value (nlohmann's, held by `json::Data`), so its
// objects, nested ones included, are written with their keys in ascending
// byte order. Times are RFC 3339
// UTC text ending in "Z" (no fraction when it is zero, else 3, 6 or 9
// digits).
//
// Pure functions of their input (and the clock); safe from any thread.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "http_server/response.hpp"
#include "json/data.hpp"
#include "json/value.hpp"
#include "state/records.hpp"
#include "time/timestamp.hpp"

namespace kelvane::controller {
struct RuntimeEvent;
}  // namespace kelvane::controller

namespace kelvane::state {
class RunStore;
}  // namespace kelvane::state

namespace kelvane::daemon {

/// `t` as the daemon writes times: "2026-01-02T03:04:05.5Z" forms.
std::string daemon_time(time::Timestamp t);

/// The payload of one runtime event: "kind" (the event's snake_case name),
/// the event's own fields (absent optional values as null, never left out),
/// "trace" (every kind but "user_prompt"; null where the event's trace is
/// optional and absent) and "at", the time of this call. A recursive call's
/// mode is written "Analysis" or "Execute". Texts are copied whole.
kelvane::json::Data runtime_event_payload(const controller::RuntimeEvent& event);
/// Appends `runtime_event_payload(event)` to the events of run `run_id`.
void append_runtime_event(const state::RunStore& runs, std::string_view run_id,
                          const controller::RuntimeEvent& event);

/// What a lifecycle event carries besides its status.
enum class LifecycleDetail { Note, Error };

/// {"at": now, "kind": "lifecycle", "status": `status`}.
kelvane::json::Data lifecycle_event(std::string_view status);
/// As above, with "note" or "error" set to `text`.
kelvane::json::Data lifecycle_event(std::string_view status, LifecycleDetail detail, std::string_view text);
/// Appends `lifecycle_event(status)` to the events of run `run_id`: a unit
/// that only records a run's progress needs no JSON value of its own.
void append_lifecycle_event(const state::RunStore& runs, std::string_view run_id, std::string_view status);
/// Appends `lifecycle_event(status, detail, text)` to the run's events.
void append_lifecycle_event(const state::RunStore& runs, std::string_view run_id, std::string_view status,
                            LifecycleDetail detail, std::string_view text);

/// A stored row as the daemon answers it: {"at", "event", "id", "run_id"},
/// "at" being when the row was stored.
kelvane::json::Data run_event_value(const state::RunEventRecord& record);
/// The stored rows, each as `run_event_value`, as an array value.
kelvane::json::Value run_event_list(const std::vector<state::RunEventRecord>& records);

/// The "run_event" server-sent event of one stored row: its id is the row's
/// id in decimal, its data the one-line JSON of {"at", "event", "id",
/// "run_id"}. Should that text fail to be written, the data is "{}" and
/// there is no id.
http_server::SseEvent run_event_sse_payload(const state::RunEventRecord& record);

}  // namespace kelvane::daemon
