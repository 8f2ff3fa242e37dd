#include "daemon/server/serve.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "daemon/runs/run_ownership.hpp"
#include "daemon/runs/run_worker.hpp"
#include "daemon/server/cors.hpp"
#include "daemon/server/daemon_token.hpp"
#include "daemon/server/routes.hpp"
#include "daemon/sync_reconciler.hpp"
#include "error/error.hpp"
#include "http_server/ip_literal.hpp"
#include "http_server/server.hpp"
#include "log/log.hpp"
#include "process/child_group_guard.hpp"
#include "process/open_file_limit.hpp"
#include "process/termination_listener.hpp"
#include "state/suggestion_store.hpp"

namespace kelvane::daemon {
namespace {

constexpr std::string_view kLogTarget = "kelvane::daemon";
// Pending suggestions older than this are expired when the daemon starts.
constexpr std::int64_t kSuggestionMaxAgeDays = 7;

void log_startup_warning(std::string_view message, const std::exception& e) {
  KLOG_EVENT(log::Level::Warn, kLogTarget, message, {"e", std::string_view(e.what())});
}

/// What the daemon does at start so that a daemon ending, however it ends,
/// leaves nothing running: its open-file limit raised (idle clients must
/// not take the descriptors its runs need), its tools' processes tied to
/// its life, and the runs of daemons that ended before it recorded.
void prepare_for_runs(const state::LocalState& db) {
  try {
    process::raise_open_file_limit();
  } catch (const std::exception& e) {
    log_startup_warning("failed to raise the open-file limit", e);
  }
  try {
    process::guard_child_groups();
  } catch (const std::exception& e) {
    log_startup_warning("failed to tie tool processes to the daemon", e);
  }
  try {
    RunOwnership(db).fail_abandoned_runs();
  } catch (const std::exception& e) {
    log_startup_warning("failed to record the runs of a stopped daemon", e);
  }
}

bool is_loopback(std::string_view address) {
  return address.starts_with("127.") || address.starts_with("[::1]:") || address.starts_with("[::ffff:127.");
}

// A token kept in a configuration file that others may read is no secret.
void warn_about_readable_config(const config::AppPaths& paths, const ServeOptions& options) {
  using std::filesystem::perms;
  if (!options.configured_token || !options.warn) return;
  std::error_code failed;
  const std::filesystem::file_status status = std::filesystem::status(paths.config_file, failed);
  if (!failed && (status.permissions() & (perms::group_all | perms::others_all)) != perms::none) {
    options.warn("warning: " + paths.config_file.string() +
                 " holds the daemon token and can be read by other users; run chmod 600 on it\n");
  }
}

}  // namespace

std::string parse_bind_address(std::string_view host, std::uint16_t port) {
  const std::string text = std::string(host) + ":" + std::to_string(port);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (const auto v6 = http_server::canonical_ipv6(host.substr(1, host.size() - 2))) {
      return "[" + *v6 + "]:" + std::to_string(port);
    }
  } else if (const auto v4 = http_server::canonical_ipv4(host)) {
    return *v4 + ":" + std::to_string(port);
  }
  throw Error("invalid socket address syntax").context("parse daemon bind address " + text);
}

void serve(const config::AppPaths& paths, const ServeOptions& options) {
  // From the start, so that no signal ends the daemon without its tidying.
  process::TerminationListener termination;
  warn_about_readable_config(paths, options);
  auto token = std::make_shared<const std::string>(resolve_daemon_token(paths, options.configured_token));
  state::LocalState db = state::LocalState::open(paths.state_db_path);
  try {
    db.optimize();
  } catch (const std::exception& e) {
    log_startup_warning("failed to optimize local state database", e);
  }
  try {
    db.suggestions().expire_stale_suggestions(kSuggestionMaxAgeDays);
  } catch (const std::exception& e) {
    log_startup_warning("failed to expire stale suggestions", e);
  }
  prepare_for_runs(db);
  const DaemonState state{
      .state = std::move(db),
      .paths = paths,
      .token = std::move(token),
      .allowed_origins =
          std::make_shared<const std::vector<std::string>>(daemon_allowed_origins(options.origins)),
  };
  // Lives as long as the process: the daemon has no stop command; a signal
  // that ends the daemon stops it first.
  task::JoinHandle<void> worker = spawn_run_worker(state);
  task::JoinHandle<void> sync = spawn_sync_reconciler(paths);
  http_server::Router router = build_router(state);

  const std::string address = parse_bind_address(options.host, options.port);
  const std::string host_part = address.substr(0, address.rfind(':'));
  std::unique_ptr<http_server::Server> server;
  try {
    server = std::make_unique<http_server::Server>(std::move(router),
                                                   daemon_server_options(state, host_part, options.port));
  } catch (...) {
    throw current_exception_as_error().context("bind daemon at http://" + address);
  }
  // The bound address, so that a port the system chose is the one shown.
  const std::string bound = server->local_address();
  if (!is_loopback(bound) && options.warn) {
    options.warn(
        "warning: kelvane daemon is listening on a non-loopback address; anyone with the token can run "
        "commands on this machine\n");
  }
  if (options.announce) options.announce("kelvane daemon listening on http://" + bound + "\n");
  server->start();
  {
    const std::stop_callback on_signal(termination.token(), [&server] { server->stop(); });
    server->wait();
  }
  if (termination.signal() != 0) {
    // The run in progress is stopped (its tools' processes killed) and
    // recorded before the daemon ends as the signal asked.
    worker = {};
    // No push is left half-sent: a request in flight is abandoned first.
    sync = {};
    termination.end_process();
  }
  throw Error("the server stopped").context("run daemon server");
}

}  // namespace kelvane::daemon
