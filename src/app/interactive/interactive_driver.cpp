#include "app/interactive/interactive_driver.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "agentic/workspace/workspace.hpp"
#include "app/output.hpp"
#include "app/support/local_state.hpp"
#include "app/support/runtime.hpp"
#include "app/support/session_selection.hpp"
#include "app/support/session_upkeep.hpp"
#include "cli/cli.hpp"
#include "client/openai_client.hpp"
#include "client/service_kind.hpp"
#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "log/best_effort.hpp"
#include "session/store/history_limits.hpp"
#include "session/store/path_remap.hpp"
#include "session/store/session_lock.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"
#include "sync/session_sync.hpp"

namespace kelvane::app {
namespace {

std::vector<session::PathMapping> path_mappings(const std::vector<cli::PathMap>& maps) {
  std::vector<session::PathMapping> mappings;
  for (const cli::PathMap& map : maps)
    mappings.push_back({.old_root = map.old_path, .new_root = map.new_path});
  return mappings;
}

/// Marks the session as ours. A session another running process works on
/// is refused; a mark whose holder cannot be told only warns, and the
/// driver goes on without it.
void hold_or_warn(const session::SessionHandle& session) {
  try {
    session.hold();
  } catch (const Error& e) {
    const auto* in_use = e.find<session::SessionInUse>();
    if (in_use == nullptr || in_use->pid) throw;
    write_stderr("Warning: " + std::string(e.what()) + "\n");
  }
}

/// Whether another running process has taken the session's mark (after
/// the interface moved on from it); else the mark is ours again.
bool taken_by_another_process(const session::SessionHandle& session) {
  try {
    session.hold();
  } catch (const Error& e) {
    const auto* in_use = e.find<session::SessionInUse>();
    return in_use != nullptr && in_use->pid;
  }
  return false;
}

/// The base URL of the command's settings when the catalogue showed this
/// process a plain OpenAI-compatible server there.
std::optional<std::string> plain_server_of(const CommandContext& ctx) {
  try {
    const std::string base = local_runtime(ctx.paths, ctx.cli).settings.api_base_url;
    if (client::is_plain_service(base)) return base;
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::app", "resolve base URL for the plain server check");
  }
  return std::nullopt;
}

/// The named session, loaded or pulled from the hosted service (with the
/// key this process resolved), marked as ours, then checked and mended. A
/// session that is neither here nor given by the service is said to be not
/// found, over what the service answered.
session::SessionHandle open_named_session(const CommandContext& ctx, const session::SessionStore& store,
                                          const InteractiveArgs& args) {
  const std::string& id = *args.session_id;
  std::optional<session::LoadedSession> loaded;
  bool absent = false;
  try {
    loaded.emplace(store.load_to_continue(id));
  } catch (const Error& e) {
    // Not on disk (or not readable): the hosted service may have it.
    absent = e.find<session::SessionNotFound>() != nullptr;
  }
  const std::shared_ptr<const client::OpenAiClient> client = sync_client_from_cli(ctx.paths, ctx.cli);
  if (!loaded) {
    // The service's answer (its 404, or why it could not be asked) is the
    // cause under it.
    const auto not_found = [&](Error cause) {
      if (!absent) return cause;
      const auto* answered = cause.find<HttpStatusError>();
      cause.context("session '" + id + "' not found on this machine" +
                    (answered != nullptr && answered->status == 404 ? " or on the service" : ""));
      return cause;
    };
    if (!client) {
      // A plain OpenAI-compatible server keeps no sessions: there is none
      // to ask for, though a key is set.
      if (const std::optional<std::string> plain = plain_server_of(ctx)) {
        throw not_found(Error(*plain + " is a plain OpenAI-compatible server, which keeps no sessions"));
      }
      throw not_found(Error("no API key configured; cannot resume remote session"));
    }
    const std::vector<session::PathMapping> mappings = path_mappings(args.path_map);
    try {
      loaded.emplace(store.resume_remote_session(*client, id, args.cwd, mappings));
    } catch (...) {
      throw not_found(current_exception_as_error());
    }
  }
  hold_or_warn(loaded->handle);

  const std::size_t event_count = mend_continued_session(store, *loaded);
  if (args.cwd) loaded->handle.update_cwd(*args.cwd);
  compact_if_long(store, *loaded, event_count);
  if (client) loaded->handle.set_sync_client(client);
  return std::move(loaded->handle);
}

/// The background session sync of one call.
struct BackgroundSync {
  /// Set by the first pass through the runtime resolution: only that pass
  /// may start the sync, with a client or never.
  bool considered = false;
  /// Dropping it stops the sync, abandoning any request in flight.
  task::JoinHandle<void> task;
};

/// Starts the background session sync on the first call for `sync`, when
/// there is a client to sync with. The state database is opened on the
/// task, so the interface does not wait for it.
void start_session_sync_once(BackgroundSync& sync, const config::AppPaths& paths,
                             const std::shared_ptr<const client::OpenAiClient>& client) {
  if (std::exchange(sync.considered, true) || !client) return;
  sync.task = sync::spawn_session_sync(client, paths.sessions_dir, [paths] { return local_state(paths); });
}

/// How the interface ended, when it did not throw.
struct InterfaceEnd {
  bool account_requested = false;
  int stop_signal = 0;
  std::string composer_text;
  std::optional<session::SessionHandle> showing;
};

/// What one start of the interface takes over from the start before it.
struct InterfaceStart {
  bool resumed = false;
  std::string composer_text;
};

/// What the interface starts from, then the interface.
InterfaceEnd run_interface_on(const session::SessionStore& store, const session::SessionHandle& session,
                              ResolvedRuntime& resolved, const RunInterface& run_interface,
                              InterfaceStart start) {
  std::vector<session::SessionEvent> events = session.load_events();

  config::RuntimeConfig runtime = resolved.runtime;
  // A resumed session keeps the mode its last turn ran in.
  if (auto mode = session::latest_interaction_mode(events)) runtime.interaction_mode = *mode;

  if (auto loaded = record_repo_profile_loaded(session, runtime.paths.repo_profiles_dir)) {
    events.push_back(std::move(*loaded));
  }
  validate_model_and_take_limits(runtime);
  const controller::Controller controller(runtime);
  InterfaceSession interface {
    .store = store, .controller = controller, .handle = session, .events = std::move(events),
    .models = resolved.models, .resumed = start.resumed, .composer_text = std::move(start.composer_text)
  };
  run_interface(interface);
  return InterfaceEnd{.account_requested = interface.account_requested,
                      .stop_signal = interface.stop_signal,
                      .composer_text = std::move(interface.composer_text),
                      .showing = std::move(interface.showing)};
}

/// The environment variable that gives the API key at a start, when one is
/// set: it outranks config.toml, so the account screen names it.
std::optional<std::string> api_key_variable(const cli::EnvLookup& env) {
  for (const std::string_view name : {"KELVANE_API_KEY", "KELVANET_API_KEY"}) {
    if (cli::clean_env_value_from(env, name)) return std::string(name);
  }
  return std::nullopt;
}

/// The account screen's starting point.
AccountSetupContext screen_setup(const CommandContext& ctx, const cli::Cli& cli,
                                 const std::optional<session::SessionHandle>& session) {
  AccountSetupContext setup = account_setup_context(ctx.paths, cli, session);
  setup.key_variable = api_key_variable(ctx.env);
  return setup;
}

/// The account screen, and what it configured recorded in the session; a
/// key it saved becomes the key of `cli`, which every later resolution of
/// the runtime starts from. Nothing (false) when the user left it without
/// connecting.
bool run_account_screen(const CommandContext& ctx, cli::Cli& cli,
                        const std::optional<session::SessionHandle>& session,
                        const AccountSetupContext& setup, const RunAccountScreen& account_screen) {
  std::optional<AccountChoice> chosen = account_screen(setup, ctx.paths);
  if (!chosen) return false;
  if (session) sync_session_account_selection(*session, chosen->model, chosen->api_base_url);
  if (!chosen->api_key.empty()) cli.overrides.api_key = std::move(chosen->api_key);
  return true;
}

/// Moves the driver onto the session the interface was showing. When the
/// user had switched to another one with the session picker, the one left
/// behind is closed as at the end, unless another process works on it now.
void carry_on_with(session::SessionHandle& current, session::SessionHandle showing) {
  if (showing.snapshot().id != current.snapshot().id) {
    if (!taken_by_another_process(current)) close_and_push(current, "quit");
    current.release();
  }
  current = std::move(showing);
}

}  // namespace

int run_interactive(const CommandContext& ctx, const InteractiveArgs& args, const RunInterface& run_interface,
                    const CrashQuestion& question, const RunAccountScreen& account_screen) {
  const session::SessionStore store = session_store(ctx.paths);
  std::optional<session::SessionHandle> session;
  if (args.session_id) {
    session = open_named_session(ctx, store, args);
  } else {
    session =
        find_recent_crashed_session(store, question, agentic::workspaces_dir_beside(ctx.paths.state_db_path));
  }

  // Without a key the account screen comes first; leaving it without
  // connecting ends the run. (Without the screen, the runtime resolution
  // below reports the missing key with its guidance.)
  cli::Cli cli = ctx.cli;
  if (account_screen) {
    const AccountSetupContext setup = screen_setup(ctx, cli, session);
    if (!setup.has_saved_key && !run_account_screen(ctx, cli, session, setup, account_screen)) return 0;
  }

  // Held from the first start of the interface to the end.
  std::optional<MarkReleasedAtEnd> released;
  BackgroundSync background_sync;
  InterfaceEnd ended;
  // Only a session chosen before the first start (named, or resumed after
  // a crash) was left by an earlier process.
  InterfaceStart start{.resumed = session.has_value(), .composer_text = {}};
  for (;;) {
    std::optional<config::SessionSettings> recorded;
    if (session) {
      const session::SessionMetadata metadata = session->snapshot();
      recorded = config::SessionSettings{.model = metadata.model, .api_base_url = metadata.api_base_url};
    }
    ResolvedRuntime resolved = with_context(
        "resolve config", [&] { return resolve_runtime(ctx.paths, cli, recorded, ctx.fetch_catalog); });

    const std::shared_ptr<const client::OpenAiClient> sync = sync_client(resolved.runtime);
    start_session_sync_once(background_sync, ctx.paths, sync);
    if (session) {
      if (sync) session->set_sync_client(sync);
    } else {
      session = store.create_session({
          .cwd = ctx.current_dir(),
          .model = resolved.runtime.model,
          .api_base_url = resolved.runtime.api_base_url,
          .model_display_name = std::string(resolved.model.effective_display_name()),
          .register_remote = sync ? session::remote_registration(sync) : session::RegisterRemoteSession{},
      });
    }
    // A named or resumed session is marked already; a new one now.
    hold_or_warn(*session);
    if (!released) released.emplace(*session);
    sync_session_runtime_selection(*session, resolved.model, resolved.runtime.api_base_url);

    ended = run_interface_on(store, *session, resolved, run_interface, std::move(start));
    if (ended.stop_signal != 0 || !ended.account_requested || !account_screen) break;
    // The user asked for the account screen: then the interface again, on
    // the session it was showing and with what the composer held, the
    // settings resolved anew.
    if (ended.showing) carry_on_with(*session, std::move(*ended.showing));
    start = InterfaceStart{.resumed = false, .composer_text = std::move(ended.composer_text)};
    if (run_account_screen(ctx, cli, session, screen_setup(ctx, cli, session), account_screen)) {
      // The sync started with the earlier key starts again with the new one.
      background_sync = BackgroundSync{};
    }
  }

  // The interface may have switched to another session and given this
  // one up; it is closed unless another process works on it now.
  const bool stopped = ended.stop_signal != 0;
  if (!taken_by_another_process(*session)) close_and_push(*session, stopped ? "interrupted" : "quit");
  // As a shell reports a command that a signal ended.
  return stopped ? 128 + ended.stop_signal : 0;
}

}  // namespace kelvane::app
