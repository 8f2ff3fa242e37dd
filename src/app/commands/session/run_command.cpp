/*
 * Takes one prompt from the command line and either stores it for the daemon or runs it in this
 * process. A detached prompt becomes a run record plus a queued event, and no runtime settings are
 * resolved on that path. A foreground prompt needs its settings first, because they decide the
 * sync client and what a new session records. The session is then opened, held, matched to the
 * chosen model and passed to the agentic or the plain driver, whose result is the exit status.
 */
#include "app/commands/session/run_command.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/agentic/agentic_run_command.hpp"
#include "app/commands/session/run_cli.hpp"
#include "app/support/local_state.hpp"
#include "app/support/runtime.hpp"
#include "app/support/session_selection.hpp"
#include "app/support/session_upkeep.hpp"
#include "config/runtime_config.hpp"
#include "json/nlohmann_bridge.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"
#include "state/run_store.hpp"

namespace kelvane::app {
namespace {

void queue_detached_run(const CommandContext& ctx, const cli::RunArgs& args) {
  const state::LocalState state = local_state(ctx.paths);
  // The stored prompt carries the agentic choice as a first line: an agentic prompt "fix" is
  // stored as the marker, a newline and "fix". The event below keeps the bare prompt and a
  // separate flag.
  const std::string stored = args.agentic ? std::string(kAgenticRunMarker) + "\n" + args.prompt : args.prompt;
  // An unknown working directory ends the command here, before a run record is created that would
  // have no directory to run in.
  if (!ctx.cwd) std::rethrow_exception(ctx.cwd_failure);
  const state::RunRecord run = state.runs().create_run(stored, *ctx.cwd);
  const json::Data payload = json::to_data(json::Object{
      {"agentic", args.agentic},
      {"kind", json::Value("queued")},
      {"prompt", args.prompt},
  });
  state.runs().append_run_event(run.id, payload);
  ctx.out.print("Queued detached run " + run.id + ". Start `kelvane daemon` to process background runs.\n");
}

/// Opens the session `--session` names and marks it as ours (refused when
/// another process works on it), then mends what a process that died in
/// the middle of a turn left in its log.
session::SessionHandle continue_session(const session::SessionStore& store, std::string_view id,
                                        const std::shared_ptr<const client::OpenAiClient>& sync) {
  session::LoadedSession loaded = store.load_to_continue(id);
  // Held before the repair and the compaction below change the log.
  loaded.handle.hold();
  const std::size_t event_count = mend_continued_session(store, loaded);
  compact_if_long(store, loaded, event_count);
  if (sync) loaded.handle.set_sync_client(sync);
  // A member of a local variable is not moved implicitly on return, so the move is spelled out.
  return std::move(loaded.handle);
}

}  // namespace

int run_command(const CommandContext& ctx, const cli::RunArgs& args) {
  if (args.detach) {
    queue_detached_run(ctx, args);
    return 0;
  }
  ResolvedRuntime resolved = with_context(
      "resolve config", [&] { return resolve_runtime(ctx.paths, ctx.cli, std::nullopt, ctx.fetch_catalog); });
  ctx.out.print(runtime_startup_summary(resolved) + "\n");

  const session::SessionStore store = session_store(ctx.paths);
  const std::shared_ptr<const client::OpenAiClient> sync = sync_client(resolved.runtime);
  session::SessionHandle session = [&] {
    if (ctx.cli.session) return continue_session(store, *ctx.cli.session, sync);
    session::SessionHandle created = store.create_session({
        .cwd = ctx.current_dir(),
        .model = resolved.runtime.model,
        .api_base_url = resolved.runtime.api_base_url,
        .model_display_name = std::string(resolved.model.effective_display_name()),
        .register_remote = sync ? session::remote_registration(sync) : session::RegisterRemoteSession{},
    });
    // Its id is printed at once: another process may name it while we run.
    created.hold();
    return created;
  }();
  // The mark goes with the session's close, or with a failure.
  const MarkReleasedAtEnd released(session);
  // Done for new and continued sessions alike, since a continued one may have been stored with
  // another model or address.
  sync_session_runtime_selection(session, resolved.model, resolved.runtime.api_base_url);

  if (args.agentic) return run_agentic_cli(ctx, std::move(resolved.runtime), store, args.prompt, session);
  return run_cli(ctx, std::move(resolved.runtime), args.prompt, session);
}

}  // namespace kelvane::app
