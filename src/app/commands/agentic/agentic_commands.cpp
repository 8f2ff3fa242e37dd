/*
 * Carries out the debug and agents commands on the local state. Debugging builds a packet either
 * from a command run now or from a stored session, then prints it. The agents command visits the
 * parsed subcommand: listing first settles interrupted merges, showing and cancelling look a
 * record up by id, and merge and undo are handed on whole. Cancelling has the strictest order:
 * claim the workspace, store the new status, remove the workspace, let the claim go, then clear a
 * leftover branch.
 */
#include "app/commands/agentic/agentic_commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "agentic/merge/merge.hpp"
#include "agentic/verification/debug_packet.hpp"
#include "agentic/workspace/stored_workstreams.hpp"
#include "agentic/workspace/workspace.hpp"
#include "app/commands/agentic/agents_merge_command.hpp"
#include "app/support/local_state.hpp"
#include "app/support/runtime.hpp"
#include "config/runtime_config.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/pretty.hpp"
#include "json/record.hpp"
#include "session/store/session_store.hpp"
#include "state/artifact_store.hpp"
#include "state/local_state.hpp"
#include "state/record_fields.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

// The limit `agents list` passes to the store, so a listing holds no more workstreams than this.
constexpr std::uint64_t kWorkstreamListLimit = 50;

// A payload without a "status" string still gets its line in the list, marked "unknown".
std::string workstream_status_of(const nlohmann::json& payload) {
  const std::string* status = json::string_member(payload, "status");
  return status ? *status : "unknown";
}

// An unknown id is an answer, not an `Error`: show and cancel print this line and return normally.
std::string not_found_line(const std::string& id) { return "Agent artifact " + id + " not found.\n"; }

}  // namespace

void debug_command(const CommandContext& ctx, const cli::DebugArgs& args) {
  const state::LocalState state = local_state(ctx.paths);
  const LocalRuntime local = local_runtime(ctx.paths, ctx.cli);
  agentic::DebugPacket packet;
  if (args.command) {
    packet = agentic::create_debug_packet_for_command(local.settings, ctx.current_dir(), *args.command);
  } else {
    const session::SessionStore store = session_store(ctx.paths);
    // A workstream's own session is the run's, not the caller's.
    const std::filesystem::path workspaces = agentic::workspaces_dir_beside(ctx.paths.state_db_path);
    // `std::erase_if` keeps the order of the remaining sessions, and `front()` below relies on the
    // store listing the most recently updated first.
    std::vector<session::SessionMetadata> sessions = store.list_sessions();
    std::erase_if(sessions, [&](const session::SessionMetadata& s) {
      return agentic::is_in_workspaces_dir(workspaces, s.cwd);
    });
    // Tested after the filter, so a store that holds only workstream sessions ends here too, and
    // `front()` never meets an empty list.
    if (sessions.empty()) throw Error("no saved sessions to inspect for debug packets");
    const session::LoadedSession loaded = store.load(sessions.front().id);
    packet = agentic::create_debug_packet_from_session(state, loaded.metadata.id, loaded.events);
  }
  ctx.out.print_outside(json::pretty_from_compact(json::write_record(packet)) + "\n");
}

// Fields are separated by two blanks and times are in UTC. The records keep the order in which
// they are passed in.
std::string format_workstream_list(const std::vector<state::AgenticArtifactRecord>& artifacts,
                                   const std::map<std::string, std::string>& interrupted_undos) {
  if (artifacts.empty()) return "No agent workstreams.\n";
  std::string out;
  for (const state::AgenticArtifactRecord& artifact : artifacts) {
    out += time::format_utc(artifact.updated_at, "%Y-%m-%d %H:%M:%S") + "  " + artifact.id + "  " +
           workstream_status_of(artifact.payload) + "  " + artifact.title;
    // A half put back tree must not pass for merged.
    const auto undo = interrupted_undos.find(agentic::stored_workstream_id(artifact.payload));
    // The map is keyed by the workstream id inside the payload, not by the `artifact.id` printed
    // on the line. Its value is the merge artifact's id, which the note needs for the command it
    // suggests.
    if (undo != interrupted_undos.end()) out += "  " + agentic::interrupted_undo_note(undo->second);
    out += "\n";
  }
  return out;
}

void agents_command(const CommandContext& ctx, const cli::AgentsArgs& args) {
  const state::LocalState state = local_state(ctx.paths);
  std::visit(
      [&](const auto& sub) {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, cli::AgentsCommands::List>) {
          // A merge that a kill left half-done is taken back before anything
          // is shown as merged.
          agentic::finish_interrupted_merges(state);
          // Both reads are arguments of one call, so C++ does not fix which runs first. The repair
          // above has to stay a statement of its own to come before both.
          ctx.out.print_outside(format_workstream_list(
              state.artifacts().list_agentic_artifacts(std::string("workstream"), kWorkstreamListLimit),
              agentic::interrupted_undos(state)));
        } else if constexpr (std::is_same_v<T, cli::AgentsCommands::Show>) {
          // The id may be an artifact's or a workstream's. Imported records are shown as well,
          // since nothing is changed here.
          const std::optional<state::AgenticArtifactRecord> found =
              agentic::find_agentic_artifact_or_workstream(state, sub.id);
          if (!found) {
            ctx.out.print_outside(not_found_line(sub.id));
            return;
          }
          ctx.out.print_outside(state::to_pretty_json(*found) + "\n");
        } else if constexpr (std::is_same_v<T, cli::AgentsCommands::Cancel>) {
          // Only this installation's records: an imported one names the
          // trees and workspaces of another machine, whose ids may be ours.
          std::optional<state::AgenticArtifactRecord> found =
              agentic::find_agentic_artifact_or_workstream(state, sub.id);
          // Emptying the result gives an imported record the same answer as an id that does not
          // exist.
          if (found && state.artifacts().is_imported_agentic_artifact(found->id)) found.reset();
          if (!found) {
            ctx.out.print_outside(not_found_line(sub.id));
            return;
          }
          // Claimed before the record changes: a run that still works on the
          // workstream would store it again over the cancellation and keep
          // its workspace, so it is refused ("workspace {id} is in use").
          std::shared_ptr<agentic::WorkspaceClaim> claim;
          // Records of another kind, and workstreams whose id cannot name a directory entry, go on
          // without a claim: their status still changes, but no workspace or branch is touched.
          if (found->kind == "workstream") {
            const std::string workstream_id = agentic::stored_workstream_id(found->payload);
            if (agentic::is_safe_workstream_id(workstream_id)) {
              claim = agentic::WorkspaceClaim::take(agentic::workspaces_dir_beside(ctx.paths.state_db_path),
                                                    workstream_id);
            }
          }
          // Only "status" is replaced; the other members stay, among them the "source_root" read
          // further down.
          const json::Data payload = json::with_member(found->payload, "status", json::Value("cancelled"));
          state.artifacts().update_agentic_artifact_payload(found->id, std::string("Cancelled workstream"),
                                                            payload);
          // A workspace kept for a later merge goes with the workstream,
          // and so does the branch of one that the user removed by hand.
          if (claim) {
            // Removal follows the stored status: if the update throws, the workspace is still
            // there for a merge, and unwinding drops the claim.
            claim->remove_workspace();
            if (const std::string* root = json::string_member(payload, "source_root")) {
              const std::filesystem::path workspaces =
                  agentic::workspaces_dir_beside(ctx.paths.state_db_path);
              // The claim must go first, because the branch removal does nothing while the id is
              // claimed, even by this command. The id is the one claimed above, so it has already
              // passed the safety check.
              claim.reset();
              agentic::remove_branch_of_removed_workspace(workspaces, *root,
                                                          agentic::stored_workstream_id(found->payload));
            }
          }
          // Repeats the id as the user typed it, which may be the workstream's and not the
          // artifact's.
          ctx.out.print_outside("Marked agent artifact " + sub.id + " cancelled.\n");
        } else {
          // Merge and undo share one handler, which gets the whole `args` to tell them apart. A
          // new subcommand without a branch of its own stops the build here instead of being run
          // as a merge.
          static_assert(std::is_same_v<T, cli::AgentsCommands::Merge> ||
                        std::is_same_v<T, cli::AgentsCommands::Undo>);
          (void)agents_merge_command(ctx, args);
        }
      },
      args.command.value);
}

}  // namespace kelvane::app
