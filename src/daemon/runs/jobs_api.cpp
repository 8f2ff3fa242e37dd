// The jobs API: a job is a named wrapper around one queued run. Jobs are
// created, listed, read and cancelled (PATCH and DELETE both cancel); no
// route removes one.

#include <optional>
#include <string>
#include <utility>

#include "daemon/runs/run_queue.hpp"
#include "daemon/server/routes.hpp"
#include "ids/ids.hpp"
#include "state/record_fields.hpp"
#include "state/run_store.hpp"

namespace kelvane::daemon {
namespace {

struct CreateJobRequest {
  std::optional<std::string> name;
  std::string prompt;
  std::optional<std::string> cwd;

  static constexpr std::string_view json_name = "CreateJobRequest";
  static constexpr auto json_fields() {
    using R = CreateJobRequest;
    return kelvane::json::field_list(kelvane::json::field("name", &R::name),
                                     kelvane::json::field("prompt", &R::prompt),
                                     kelvane::json::field("cwd", &R::cwd));
  }
};

struct PatchJobRequest {
  std::optional<std::string> status;

  static constexpr std::string_view json_name = "PatchJobRequest";
  static constexpr auto json_fields() {
    return kelvane::json::field_list(kelvane::json::field("status", &PatchJobRequest::status));
  }
};

Response create_job(const DaemonState& state, const JsonBody<CreateJobRequest>& body) {
  const std::string cwd = body.cwd ? *body.cwd : daemon_working_directory();
  // A name of its own, so that it never reads as the job's id.
  const std::string name = body.name ? *body.name : ids::new_id(ids::prefix::kJob);
  state::JobRecord job;
  state::RunRecord run;
  failing_with(400, [&] {
    job = state.state.runs().create_job(name, body.prompt, cwd);
    run = state.state.runs().create_run_with_session(body.prompt, cwd, std::nullopt);
  });
  state.state.runs().link_job_run(job.id, run.id, "queued");
  const std::optional<state::JobRecord> linked = state.state.runs().get_job(job.id);
  if (!linked) return error_response(500, "job disappeared after linking run");
  return value_answer(json::Object{{"job", record_fields(*linked)}, {"run", record_fields(run)}});
}

Response list_jobs(const DaemonState& state) {
  return value_answer(json::Object{{"jobs", record_list(state.state.runs().list_jobs())}});
}

Response get_job(const DaemonState& state, const PathId& path) {
  return found_record_answer(state.state.runs().get_job(path.id), "job not found");
}

/// Cancels the job and its run when that is still queued or running; the
/// answer does not depend on whether the job exists.
Response cancel_job(const DaemonState& state, const std::string& id) {
  state.state.runs().cancel_job_and_run(id);
  return value_answer(json::Object{{"id", id}, {"status", std::string("cancelled")}});
}

Response patch_job(const DaemonState& state, const PathId& path, const JsonBody<PatchJobRequest>& body) {
  if (body.status != "cancelled") {
    return error_response(400, "only status='cancelled' is supported in the v1 jobs API");
  }
  return cancel_job(state, path.id);
}

Response delete_job(const DaemonState& state, const PathId& path) { return cancel_job(state, path.id); }

}  // namespace

void register_job_routes(RouteTable& routes) {
  // A job or run the database refuses to create answers 400 (see the handler).
  routes.add(Access::Token, "POST", "/api/jobs", create_job);
  routes.add(Access::Token, "GET", "/api/jobs", list_jobs);
  routes.add(Access::Token, "GET", "/api/jobs/{id}", get_job);
  routes.add(Access::Token, "PATCH", "/api/jobs/{id}", patch_job);
  routes.add(Access::Token, "DELETE", "/api/jobs/{id}", delete_job);
}

}  // namespace kelvane::daemon
