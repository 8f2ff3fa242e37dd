// The jobs API: a job is a named wrapper around one queued run. Jobs are
// created, listed, read and cancelled (PATCH and DELETE both cancel); no
// route removes one.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "daemon/routes.hpp"
#include "daemon/run_queue.hpp"
#include "ids/ids.hpp"
#include "state/run_store.hpp"

namespace kelvane::daemon {
namespace {

// `name` and `cwd` may be left out, and create_job fills each in; `prompt` has no fallback there.
struct CreateJobRequest {
  std::optional<std::string> name;
  std::string prompt;
  std::optional<std::string> cwd;

  static constexpr std::string_view json_name = "CreateJobRequest";
  static constexpr auto json_fields() {
    using R = CreateJobRequest;
    return std::make_tuple(kelvane::json::field("name", &R::name), kelvane::json::field("prompt", &R::prompt),
                           kelvane::json::field("cwd", &R::cwd));
  }
};

// An absent status stays empty here and is refused later by the comparison in patch_job.
struct PatchJobRequest {
  std::optional<std::string> status;

  static constexpr std::string_view json_name = "PatchJobRequest";
  static constexpr auto json_fields() {
    return std::make_tuple(kelvane::json::field("status", &PatchJobRequest::status));
  }
};

Response create_job(const DaemonState& state, Request& request) {
  const auto body = json_body<CreateJobRequest>(request);
  // auth_failed yields a ready answer when the request is refused. It has to be returned before
  // the first call on state.state, so that a refused request stores nothing.
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  // Only an absent cwd falls back to the daemon's directory; an empty string is passed on as
  // given. The job and its run get the same value.
  const std::string cwd = body.cwd ? *body.cwd : daemon_working_directory();
  // A name of its own, so that it never reads as the job's id.
  const std::string name = body.name ? *body.name : ids::new_id(ids::prefix::kJob);
  state::JobRecord job;
  state::RunRecord run;
  // The job and the run are stored by separate calls and are joined only by the link below. A
  // failure at this stage answers 400, one in the linking stage 500.
  try {
    job = state.state.runs().create_job(name, body.prompt, cwd);
    run = state.state.runs().create_run_with_session(body.prompt, cwd, std::nullopt);
  } catch (const std::exception& e) {
    return error_response(400, e);
  }
  std::optional<state::JobRecord> linked;
  try {
    state.state.runs().link_job_run(job.id, run.id, "queued");
    // `job` was filled in before the link, so the job is read again to answer with its linked
    // state; `run` is answered as it was created.
    linked = state.state.runs().get_job(job.id);
  } catch (const std::exception& e) {
    return error_response(500, e);
  }
  if (!linked) return error_response(500, "job disappeared after linking run");
  return json_answer({{"job", record_value(*linked)}, {"run", record_value(run)}});
}

Response list_jobs(const DaemonState& state, Request& request) {
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    // Starts as an array because a default json value is null: with no jobs the answer is {"jobs":
    // []}.
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& job : state.state.runs().list_jobs()) jobs.push_back(record_value(job));
    return json_answer({{"jobs", std::move(jobs)}});
  } catch (const std::exception& e) {
    return error_response(500, e);
  }
}

Response get_job(const DaemonState& state, Request& request) {
  const std::string id = path_id(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  // The lookup is handed over as a callable and not run here; "job not found" is the text for an
  // id without a record.
  return found_record_answer([&] { return state.state.runs().get_job(id); }, "job not found");
}

/// Cancels the job and its run when that is still queued or running; the
/// answer does not depend on whether the job exists.
Response cancel_job(const DaemonState& state, const std::string& id) {
  try {
    state.state.runs().cancel_job_and_run(id);
  } catch (const std::exception& e) {
    return error_response(500, e);
  }
  // The status is fixed text, not read back from the database, so cancelling the same job twice
  // gives the same answer unless the call above throws.
  return json_answer({{"id", id}, {"status", "cancelled"}});
}

Response patch_job(const DaemonState& state, Request& request) {
  const std::string id = path_id(request);
  const auto body = json_body<PatchJobRequest>(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  // An empty optional compares unequal to any string, so a body without a status gets the same 400
  // as "done" or "Cancelled"; the match is case-sensitive. The database is not touched before this
  // check.
  if (body.status != "cancelled") {
    return error_response(400, "only status='cancelled' is supported in the v1 jobs API");
  }
  return cancel_job(state, id);
}

Response delete_job(const DaemonState& state, Request& request) {
  const std::string id = path_id(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  return cancel_job(state, id);
}

}  // namespace

// The three handlers that call path_id are the ones registered with {id}; a new handler that reads
// an id needs the same placeholder in its path.
void register_job_routes(http_server::Router& router, const DaemonState& state) {
  add_route(router, state, "POST", "/api/jobs", create_job);
  add_route(router, state, "GET", "/api/jobs", list_jobs);
  add_route(router, state, "GET", "/api/jobs/{id}", get_job);
  add_route(router, state, "PATCH", "/api/jobs/{id}", patch_job);
  add_route(router, state, "DELETE", "/api/jobs/{id}", delete_job);
}

}  // namespace kelvane::daemon
