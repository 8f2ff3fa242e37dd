// The runs API: queue a prompt as a run (alone or continuing a session),
// list and read runs, cancel one, and follow a run's events as a page or a
// server-sent-event stream.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/runs/run_events.hpp"
#include "daemon/runs/run_queue.hpp"
#include "daemon/server/routes.hpp"
#include "log/best_effort.hpp"
#include "session/store/session_store.hpp"
#include "state/record_fields.hpp"
#include "state/run_store.hpp"

namespace kelvane::daemon {
namespace {

using namespace std::chrono_literals;

/// How long a stream waits before it looks again at a quiet run.
constexpr auto kRunEventPoll = 500ms;
constexpr std::uint64_t kRunListLimit = 100;

struct CreateRunRequest {
  std::string prompt;
  std::optional<std::string> cwd;

  static constexpr std::string_view json_name = "CreateRunRequest";
  static constexpr auto json_fields() {
    using R = CreateRunRequest;
    return kelvane::json::field_list(kelvane::json::field("prompt", &R::prompt),
                                     kelvane::json::field("cwd", &R::cwd));
  }
};

Response create_run(const DaemonState& state, const JsonBody<CreateRunRequest>& body) {
  const std::string cwd = body.cwd ? *body.cwd : daemon_working_directory();
  return value_answer(
      record_fields(state.state.runs().create_run_with_session(body.prompt, cwd, std::nullopt)));
}

Response list_runs(const DaemonState& state) {
  return value_answer(json::Object{{"runs", record_list(state.state.runs().list_runs(kRunListLimit))}});
}

Response get_run(const DaemonState& state, const PathId& path) {
  return found_record_answer(state.state.runs().get_run(path.id), "run not found");
}

Response cancel_run(const DaemonState& state, const PathId& path) {
  const std::string& id = path.id;
  // Only a run still queued or running changes: a finished run keeps its
  // output and error.
  const bool cancelled = state.state.runs().cancel_active_run(id, "cancel requested");
  if (cancelled) {
    try {
      state.state.runs().update_job_for_run(id, "cancelled");
    } catch (const std::exception&) {
      log::best_effort_failed("kelvane::daemon", "record run jobs cancelled");
    }
    try {
      append_lifecycle_event(state.state.runs(), id, "cancelled", LifecycleDetail::Note, "cancel requested");
    } catch (const std::exception&) {
      log::best_effort_failed("kelvane::daemon", "record run cancel event");
    }
  }
  return value_answer(json::Object{{"id", id}, {"status", std::string("cancelled")}});
}

Response create_session_run(const DaemonState& state, const PathId& path,
                            const JsonBody<CreateRunRequest>& body) {
  const std::string cwd = failing_with(404, [&] {
    const session::SessionStore store(state.paths.sessions_dir, state.state);
    const session::LoadedSession loaded = store.load(path.id);
    return body.cwd ? *body.cwd : loaded.metadata.cwd.string();
  });
  return value_answer(record_fields(state.state.runs().create_run_with_session(body.prompt, cwd, path.id)));
}

/// One client's stream of a run's events. It lives as long as the client
/// stays and the run has more to send; every look at the database runs on
/// a server thread and nothing holds a thread while the run is quiet.
class RunEventStream : public std::enable_shared_from_this<RunEventStream> {
 public:
  RunEventStream(DaemonState state, std::string run_id, std::int64_t cursor)
      : state_(std::move(state)), run_id_(std::move(run_id)), cursor_(cursor) {}

  /// Sends what has been stored since the last look; then looks again at
  /// once when there was something, ends the stream when the run has
  /// finished, and otherwise looks again after a pause.
  void poll(const http_server::EventSender& sender) {
    try {
      if (!sender.is_open()) return;
      if (send_new_events(sender)) {
        // Again at once, but as a new turn of the server's loop, so that a
        // busy run does not keep a thread from other clients.
        sender.after(std::chrono::milliseconds(0),
                     [self = shared_from_this(), sender] { self->poll(sender); });
        return;
      }
      if (!state_.state.runs().run_is_terminal(run_id_)) {
        sender.after(kRunEventPoll, [self = shared_from_this(), sender] { self->poll(sender); });
        return;
      }
      // The run's closing lifecycle event is stored just after its final
      // status: what came meanwhile goes out before "done".
      while (send_new_events(sender)) {
      }
      finish(sender, http_server::SseEvent{.event = "done", .id = std::nullopt, .data = "[DONE]"});
    } catch (const std::exception& e) {
      finish(sender, http_server::SseEvent{.event = "error", .id = std::nullopt, .data = e.what()});
    }
  }

 private:
  /// Sends every event after the cursor; true when there was any.
  bool send_new_events(const http_server::EventSender& sender) {
    const auto events = state_.state.runs().list_run_event_rows_after(run_id_, cursor_);
    for (const auto& event : events) {
      cursor_ = event.id;
      if (!sender.send_event(run_event_sse_payload(event))) break;
    }
    return !events.empty();
  }

  static void finish(const http_server::EventSender& sender, const http_server::SseEvent& last) {
    (void)sender.send_event(last);
    sender.close();
  }

  DaemonState state_;
  std::string run_id_;
  std::int64_t cursor_;
};

struct RunEventsQuery {
  std::optional<std::int64_t> since;
  bool stream;

  static RunEventsQuery take(const Request& request) {
    const QueryInput query(request);
    return {query.signed_number("since"), query.boolean("stream").value_or(false)};
  }
};

Response run_events(const DaemonState& state, const PathId& path, const RunEventsQuery& query) {
  const std::string& id = path.id;
  if (!state.state.runs().get_run(id)) return error_response(404, "run not found");
  const std::int64_t cursor = query.since && *query.since > 0 ? *query.since : 0;

  if (query.stream) {
    auto follower = std::make_shared<RunEventStream>(state, id, cursor);
    return Response::event_stream([follower](http_server::EventSender sender) { follower->poll(sender); });
  }

  const std::vector<state::RunEventRecord> events = state.state.runs().list_run_event_rows_after(id, cursor);
  std::int64_t next = cursor;
  if (!events.empty()) {
    next = events.back().id;
  } else {
    try {
      next = std::max(cursor, state.state.runs().latest_run_event_id(id));
    } catch (const std::exception&) {
      // The cursor stays as it was.
      log::best_effort_failed("kelvane::daemon", "read latest run event id");
    }
  }
  return value_answer(json::Object{{"events", run_event_list(events)}, {"next_event_id", next}});
}

}  // namespace

void register_run_routes(RouteTable& routes) {
  routes.add(Access::Token, "POST", "/api/runs", create_run, FailsWith{400});
  routes.add(Access::Token, "GET", "/api/runs", list_runs);
  routes.add(Access::Token, "GET", "/api/runs/{id}", get_run);
  routes.add(Access::Token, "GET", "/api/runs/{id}/events", run_events);
  routes.add(Access::Token, "POST", "/api/runs/{id}/cancel", cancel_run);
  // A session that cannot be read answers 404 (see the handler).
  routes.add(Access::Token, "POST", "/api/sessions/{id}/runs", create_session_run, FailsWith{400});
}

}  // namespace kelvane::daemon
