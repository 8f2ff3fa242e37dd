/*
 * Prints a trust report as indented JSON, preferring one already stored. Without one it scores a
 * saved session and records the result, which the next call can then find. Both paths print an
 * artifact's payload through the same helper, so the output has one form.
 */
#include "app/commands/agentic/trust_command.hpp"

#include "agentic/trust/trust_report.hpp"
#include "app/support/local_state.hpp"
#include "json/nlohmann_bridge.hpp"
#include "session/store/session_store.hpp"
#include "state/artifact_store.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"

namespace kelvane::app {
namespace {

std::string pretty_payload(const nlohmann::json& payload) {
  return state::pretty_from_compact(json::dump_compact(payload)) + "\n";
}

}  // namespace

void trust_command(const CommandContext& ctx, const cli::TrustArgs& /*args*/) {
  const state::LocalState state = local_state(ctx.paths);
  const state::ArtifactStore artifacts = state.artifacts();
  if (const auto stored = artifacts.latest_agentic_artifact(std::string("trust_report"))) {
    ctx.out.print_outside(pretty_payload(stored->payload));
    return;
  }
  // The session store is opened only on this path; a stored report needs no session.
  const session::SessionStore store = session_store(ctx.paths);
  const std::vector<session::SessionMetadata> sessions = store.list_sessions();
  // Must come before `front()`, which is undefined on an empty vector. Taking the first entry
  // relies on `list_sessions` putting the newest first.
  if (sessions.empty()) throw Error("no saved sessions to score");
  const session::LoadedSession loaded = store.load(sessions.front().id);
  const agentic::TrustReport report = agentic::build_trust_report_from_session(loaded.events);
  const state::AgenticArtifactRecord record =
      artifacts.record_agentic_artifact("trust_report", loaded.metadata.id, "Trust report", report);
  ctx.out.print_outside(pretty_payload(record.payload));
}

}  // namespace kelvane::app
