/*
 * Either checks a daemon over HTTP or becomes one. The probe asks /health and throws when there is
 * no reply or the status is outside 200 to 299; otherwise it prints the health it read, with job
 * counts beside it. Serving merges the config file and the command line into one set of options,
 * then hands over to serve().
 */
#include "daemon/daemon_command.hpp"

#include <algorithm>
#include <chrono>

#include "app/output.hpp"
#include "app/support/command_context.hpp"
#include "app/support/local_state.hpp"
#include "cli/commands.hpp"
#include "client/http_error.hpp"
#include "config/file_config.hpp"
#include "daemon/server/serve.hpp"
#include "http/http_client.hpp"
#include "json/parse.hpp"
#include "state/local_state.hpp"
#include "state/run_store.hpp"

namespace kelvane::daemon {
namespace {

// The whole probe, from connecting to the end of the reply.
constexpr std::chrono::seconds kProbeLimit{3};

/// The value of `key` in the object `v` (the last, should it be given twice).
const json::Value* health_field(const json::Value& v, std::string_view key) {
  // The result points into `v`, so it is valid only while `v` lives. Null means a missing key or a
  // `v` that is no object.
  if (!v.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : v.as_object()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

void probe_daemon(const app::CommandContext& ctx, const cli::DaemonArgs& args) {
  const std::string where = args.host + ":" + std::to_string(args.port);
  http::Response reply;
  try {
    const http::Client client(http::ClientOptions{.connect_timeout = kProbeLimit});
    http::Request request;
    request.url = "http://" + where + "/health";
    auto stream = client.open(std::move(request), kProbeLimit);
    reply.status = stream.status();
    reply.body = stream.read_to_end(kProbeLimit);
  } catch (const std::exception& e) {
    app::write_stderr("Daemon at " + where + " is not reachable: " + e.what() + "\n");
    throw Error("daemon not running");
  }
  if (reply.status < 200 || reply.status > 299) {
    app::write_stderr("Daemon at " + where + " returned status " + client::format_status(reply.status) +
                      "\n");
    throw Error("daemon health check failed");
  }
  const json::Value health = json::parse(reply.body);
  const json::Value* ok = health_field(health, "ok");
  // Only the JSON value true counts as healthy: a missing "ok", the string "true" or the number 1
  // prints "(unhealthy)", which is still a normal return and not an error.
  const bool healthy = ok && ok->kind() == json::Kind::Bool && ok->as_bool();
  ctx.out.print("Daemon is running at " + where + (healthy ? "" : " (unhealthy)") + "\n");
  if (const json::Value* time = health_field(health, "time"); time && time->is_string()) {
    ctx.out.print_outside("  server time: " + time->as_string() + "\n");
  }
  // The counts come from the database under ctx.paths, not from the daemon's reply. One completed,
  // one queued and one running job print as 3 total, 2 active.
  const std::vector<state::JobRecord> jobs = app::local_state(ctx.paths).runs().list_jobs();
  const auto active = std::count_if(jobs.begin(), jobs.end(), [](const state::JobRecord& job) {
    return job.status == "queued" || job.status == "running";
  });
  ctx.out.print("  jobs: " + std::to_string(jobs.size()) + " total, " + std::to_string(active) + " active\n");
}

}  // namespace

void daemon_command(const app::CommandContext& ctx, const cli::DaemonArgs& args) {
  // Whatever the subcommand, it probes, and it returns before the config file is loaded, so a
  // probe does not depend on that file.
  if (args.command) return probe_daemon(ctx, args);
  const config::FileConfig file = config::load_file_config(ctx.paths);
  ServeOptions options{.host = args.host, .port = args.port, .configured_token = file.daemon_token};
  if (file.daemon_allowed_origins) options.origins = *file.daemon_allowed_origins;
  // Command-line origins extend the list and do not replace it: [a] from the file and [b] from the
  // arguments give [a, b]. Without a file list, b follows whatever ServeOptions starts with.
  options.origins.insert(options.origins.end(), args.allowed_origins.begin(), args.allowed_origins.end());
  options.announce = [&ctx](std::string_view line) { ctx.out.print(line); };
  options.warn = [](std::string_view line) { app::write_stderr(line); };
  serve(ctx.paths, options);
}

}  // namespace kelvane::daemon
