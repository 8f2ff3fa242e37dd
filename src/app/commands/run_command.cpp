/*
 * Carries out `kelvane run`, either by queueing the prompt for the daemon or by running it at once
 * in a session. A detached run only writes a run record and its first event to the local state. A
 * foreground run resolves model and settings, prints the summary, opens or creates the session,
 * records the selection in it and passes everything to `run_cli`. Settings come before the
 * session, so a failure to resolve them leaves no new session behind.
 */
#include "app/commands/run_command.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/local_state.hpp"
#include "app/commands/not_available.hpp"
#include "app/commands/run_cli.hpp"
#include "app/commands/runtime.hpp"
#include "app/commands/session_selection.hpp"
#include "log/log.hpp"
#include "session/store/consistency.hpp"
#include "session/store/session_store.hpp"

namespace kelvane::app {
namespace {

constexpr std::string_view kRunCommandLogTarget = "kelvane::app";

void queue_detached_run(const CommandContext& ctx, const cli::Commands::Run& args) {
  const state::LocalState state = local_state(ctx.paths);
  // The stored prompt carries the agentic flag as a marker on its own first line; the event below
  // keeps the plain prompt and the flag apart.
  const std::string stored =
      args.agentic ? std::string(kAgenticRunMarker) + "\n" + args.prompt : args.prompt;
  // `ctx.cwd` is empty when the directory could not be determined; the saved exception is rethrown
  // before any run is created.
  if (!ctx.cwd) std::rethrow_exception(ctx.cwd_failure);
  const state::RunRecord run = state.create_run(stored, *ctx.cwd);
  nlohmann::json payload = nlohmann::json::object();
  payload["agentic"] = args.agentic;
  payload["kind"] = "queued";
  payload["prompt"] = args.prompt;
  state.append_run_event(run.id, payload);
  ctx.out.print("Queued detached run " + run.id + ". Start `kelvane daemon` to process background runs.\n");
}

/// Opens the session `--session` names, first mending what a process that
/// died in the middle of a turn left in its log.
session::SessionHandle continue_session(const session::SessionStore& store, std::string_view id,
                                        const std::shared_ptr<const client::OpenAiClient>& sync) {
  session::LoadedSession loaded = store.load(id);
  const session::EventConsistencyReport report = session::validate_event_consistency(loaded.events);
  // An empty log counts as closed, so a session without events gives no warning. The result only
  // decides the warning; repair depends on `report`.
  const bool closed_cleanly =
      loaded.events.empty() || std::any_of(loaded.events.begin(), loaded.events.end(), [](const auto& event) {
        return std::holds_alternative<session::SessionEvent::SessionClosed>(event.value);
      });
  if (!closed_cleanly) {
    KLOG_EVENT(log::Level::Warn, kRunCommandLogTarget,
               "session did not close cleanly; previous process may have crashed");
  }
  // Taken now because the repair moves `loaded.events` away. Synthesized events are added below:
  // 100 loaded and 2 appended make 102 to hold against the compaction limit.
  std::size_t event_count = loaded.events.size();
  if (!report.consistent()) {
    KLOG_EVENT(log::Level::Warn, kRunCommandLogTarget, "repairing inconsistent session events",
               {"orphan_invocations", report.orphan_invocations.size()},
               {"dangling_results", report.dangling_results.size()},
               {"unmatched_recursive", report.unmatched_recursive.size()});
    const session::EventRepair repair = session::repair_event_consistency(std::move(loaded.events));
    for (const session::SessionEvent& event : repair.synthesized()) loaded.handle.append_event(event);
    event_count += repair.synthesized_count;
  }
  if (event_count > kCompactOnLoadEvents) {
    // Compaction is optional here: a failure is logged at debug level and the session continues.
    try {
      loaded.handle.compact_events();
    } catch (const std::exception&) {
      KLOG_EVENT(log::Level::Debug, kRunCommandLogTarget, "on-load compaction failed",
                 {"error", current_exception_as_error().full_text()});
    }
  }
  if (sync) loaded.handle.set_sync_client(sync);
  // A member of a local object is not moved implicitly on return, hence the explicit move.
  return std::move(loaded.handle);
}

}  // namespace

void run_command(const CommandContext& ctx, const cli::Commands::Run& args) {
  // Must precede the agentic check: a detached agentic run is queued, while a foreground one is
  // refused.
  if (args.detach) {
    queue_detached_run(ctx, args);
    return;
  }
  // Checked before anything is resolved or created, so that asking for it
  // leaves no empty session behind.
  if (args.agentic) throw not_available_error("`kelvane run --agentic`");

  ResolvedRuntime resolved = with_context("resolve config", [&] {
    return resolve_runtime(ctx.paths, ctx.cli, std::nullopt, ctx.fetch_catalog);
  });
  ctx.out.print(runtime_startup_summary(resolved) + "\n");

  const session::SessionStore store = session_store(ctx.paths);
  const std::shared_ptr<const client::OpenAiClient> sync = sync_client(resolved.runtime);
  session::SessionHandle session = [&] {
    if (ctx.cli.session) return continue_session(store, *ctx.cli.session, sync);
    return store.create_session({
        .cwd = ctx.current_dir(),
        .model = resolved.runtime.model,
        .api_base_url = resolved.runtime.api_base_url,
        .model_display_name = std::string(resolved.model.effective_display_name()),
        .register_remote = sync ? session::remote_registration(sync) : session::RegisterRemoteSession{},
    });
  }();
  // Applies to new and continued sessions alike, and must come before `resolved.runtime` is moved
  // into `run_cli`.
  sync_session_runtime_selection(session, resolved.model, resolved.runtime.api_base_url);

  run_cli(ctx, std::move(resolved.runtime), args.prompt, session);
}

}  // namespace kelvane::app
