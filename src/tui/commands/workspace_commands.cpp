/*
 * Carries out the commands that work on the repository, the session's recorded events and the
 * agent workstreams. Each `run_command` overload clears the composer first, gathers its data from
 * the profile store, the session or the local state, and then answers with a transcript entry and
 * a status; `/agentic` instead hands a valid task to `start_agentic_task`. Exceptions from a
 * command's main work are not caught here, so they leave the overload with the input already
 * cleared and the closing status not set. The profile status kept in `SessionInfo` is also worked
 * out here, and `/learn` refreshes it.
 */
#include "tui/commands/workspace_commands.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentic/code_map/code_map.hpp"
#include "agentic/merge/merge.hpp"
#include "agentic/pr/pr_package.hpp"
#include "agentic/trust/trust_report.hpp"
#include "agentic/verification/debug_packet.hpp"
#include "agentic/workspace/stored_workstreams.hpp"
#include "app/commands/agentic/stored_trust_report.hpp"
#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "enums/enum_names.hpp"
#include "json/nlohmann_bridge.hpp"
#include "log/best_effort.hpp"
#include "repo_profile/profile_store.hpp"
#include "repo_profile/verification_commands.hpp"
#include "repo_profile/verification_runner.hpp"
#include "session/store/session_handle.hpp"
#include "session/store/session_store.hpp"
#include "state/artifact_store.hpp"
#include "state/local_state.hpp"
#include "state/record_fields.hpp"
#include "state/records.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
#include "tui/commands/command_support.hpp"
#include "tui/transcript/entry_builders.hpp"
#include "tui/transcript/resume_recap.hpp"
#include "tui/turn/agentic_task.hpp"

namespace kelvane::tui {
namespace {

// The first command stands on the same line as its label and each further one on a line of its
// own. A profile without commands still shows the label, with nothing after it.
std::string learned_profile_text(const repo_profile::RepoProfile& profile) {
  std::string commands;
  for (const repo_profile::WorkflowCommand& c : profile.workflow_commands) {
    if (!commands.empty()) commands += "\n";
    commands += c.name + " [" + std::string(enums::to_string(c.category)) + "]: " + c.command;
  }
  return profile.repo_root.string() + "\nProject kind: " + profile.project_kind +
         "\nWorkflow commands: " + commands;
}

/// The stored profile of the workspace, else one learned now; learning is
/// only a convenience here, so its failure leaves no profile.
std::optional<repo_profile::RepoProfile> profile_for_verification(const config::AppPaths& paths,
                                                                  const std::string& cwd) {
  // Loading stands outside the `try` block: an exception from it reaches the caller, and only a
  // failure to learn is turned into an empty result.
  std::optional<repo_profile::RepoProfile> profile = repo_profile::load_profile(paths, cwd);
  if (profile) return profile;
  try {
    return repo_profile::learn_profile(paths, cwd, false);
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::tui", "learn repository profile for verification");
    return std::nullopt;
  }
}

// The separator goes only between items, so one item comes back unchanged and an empty list gives
// an empty string: `a` and `b` with `, ` give `a, b`.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string code_map_text(const agentic::CodeMapReport& map) {
  std::string body = "Project: " + map.project_kind +
                     "\nLanguages: " + (map.languages.empty() ? "none" : joined(map.languages, ", ")) +
                     "\nFiles sampled: " + std::to_string(map.files_sampled.size()) +
                     "\nSymbols: " + std::to_string(map.symbols.size()) + "\nLSP: " + map.lsp_status;
  // The checks line is left out when there are no commands, whereas an empty language list is
  // spelled out as `none` above.
  if (!map.workflow_commands.empty()) body += "\nChecks: " + joined(map.workflow_commands, ", ");
  return body;
}

// Every file of a merge on a line of its own under the summary; a merge
// without files still ends its summary line.
std::string merge_outcome_text(const agentic::MergeOutcome& outcome) {
  return outcome.summary + "\n" + joined(outcome.applied_files, "\n");
}

// The status a workstream's stored report gives itself.
std::string workstream_status(const nlohmann::json& payload) {
  // A payload without a string `status` is listed as `unknown`, so one incomplete record does not
  // keep the others from being shown.
  const std::string* status = json::string_member(payload, "status");
  return status ? *status : "unknown";
}

}  // namespace

// The special members are defaulted outside the class, so they are generated here, where the
// headers included above are in view.
SessionInfo::SessionInfo() = default;
SessionInfo::SessionInfo(SessionInfo&&) noexcept = default;
SessionInfo& SessionInfo::operator=(SessionInfo&&) noexcept = default;
SessionInfo::~SessionInfo() = default;

// Reads the `cwd` member, which has to be set before the call. The state is judged against the
// clock at this moment and then stored, so it stays as it is until the next call. A profile that
// fails to load ends up like one that does not exist: state `Missing` and a workflow count of 0.
void SessionInfo::refresh_profile_status(const config::AppPaths& paths) {
  std::optional<repo_profile::RepoProfile> profile;
  try {
    profile = repo_profile::load_profile(paths, cwd);
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::tui", "load repository profile");
  }
  profile_state = profile ? repo_profile::status_of(*profile, time::now_utc()).state
                          : repo_profile::ProfileState::Missing;
  profile_workflow_count = profile ? profile->workflow_commands.size() : 0;
}

void run_command(LoopContext& ctx, const slash::Learn&) {
  ctx.state.composer.clear_input();
  const config::AppPaths& paths = ctx.controller.config().paths;
  const repo_profile::RepoProfile profile = repo_profile::learn_profile(paths, ctx.state.session.cwd, true);
  // The event is appended only after learning has returned, so a failed `/learn` leaves no update
  // in the session's record.
  append_session_event(
      ctx, session::SessionEvent::RepoProfileUpdated{time::now_utc(), profile.repo_root, profile.repo_id,
                                                     profile.workflow_commands.size()});
  // Reads the profile back through the store, so it has to follow the learning for the session to
  // show the new state and count.
  ctx.state.session.refresh_profile_status(paths);
  ctx.state.push_transcript_entry(plain_entry("Repo profile updated", learned_profile_text(profile)));
  ctx.state.status = "repo profile updated";
}

void run_command(LoopContext& ctx, const slash::Verify&) {
  ctx.state.composer.clear_input();
  // A refusal adds an entry but leaves the status line as it was.
  if (ctx.state.turn.active) {
    ctx.state.push_transcript_entry(plain_entry("Verification skipped", std::string(kTurnRunningBody)));
    return;
  }
  const config::RuntimeConfig& settings = ctx.controller.config();
  const std::optional<repo_profile::RepoProfile> profile =
      profile_for_verification(settings.paths, ctx.state.session.cwd);
  // Null when the transcript has no turn summary, in which case no summary text is passed on. The
  // view made from its body below borrows from the transcript, so it is used up before any new
  // entry is pushed.
  const TranscriptEntry* summary = ctx.state.transcript.latest_turn_summary_entry();
  const std::vector<repo_profile::WorkflowCommand> commands = repo_profile::verification_commands(
      profile, std::nullopt,
      summary != nullptr ? std::optional<std::string_view>(summary->body) : std::nullopt);
  if (commands.empty()) {
    ctx.state.push_transcript_entry(
        plain_entry("Verification skipped", "No verification commands were found. Run `/learn` first."));
    return;
  }
  const std::filesystem::path root = repo_profile::repo_root(ctx.state.session.cwd);
  const std::optional<std::uint32_t> version =
      profile ? std::optional<std::uint32_t>(profile->version) : std::nullopt;
  // The commands run one after another, and the loop does not look at how one ended, so a failing
  // check does not stop those after it. Each run is recorded and shown before the next starts, so
  // the earlier results remain if a later step throws.
  for (const repo_profile::WorkflowCommand& command : commands) {
    repo_profile::VerificationRun run =
        repo_profile::run_verification_command(root, settings.shell, command, settings.command_timeout_secs,
                                               settings.max_tool_output_bytes, version);
    // Built before the run is moved into the event below, since the moved-from `run` can no longer
    // be read for its contents. The entry is pushed only once the event has been appended.
    TranscriptEntry entry = verification_transcript_entry(run);
    append_session_event(
        ctx, session::SessionEvent::VerificationRun{time::now_utc(), std::move(run), std::nullopt});
    ctx.state.push_transcript_entry(std::move(entry));
  }
  // Says only that the commands have been run; how each one ended stands in its own entry.
  ctx.state.status = "verification complete";
}

void run_command(LoopContext& ctx, const slash::Audit&) {
  ctx.state.composer.clear_input();
  // The audit is made from the session's stored events, not from the entries on screen.
  const std::vector<session::SessionEvent> events = ctx.session.load_events();
  ctx.state.push_transcript_entry(plain_entry("Audit", audit_text_from_events(events)));
  ctx.state.status = "audit generated";
}

void run_command(LoopContext& ctx, const slash::Agentic& command) {
  ctx.state.composer.clear_input();
  if (ctx.state.turn.active) {
    ctx.state.push_transcript_entry(plain_entry("Agentic run skipped", std::string(kTurnRunningBody)));
    return;
  }
  // The parser lets an empty task through, so it is refused here. The running turn is tested
  // earlier, which means that a bare `/agentic` during a turn gets the skipped message and not the
  // usage line.
  if (text::trim(command.task).empty()) {
    ctx.state.push_transcript_entry(plain_entry("Agentic run", "Usage: /agentic <task>"));
    return;
  }
  // The task of the turn before is still on its way out: a run started now
  // would share the session with it.
  if (ctx.state.turn.unsettled) {
    ctx.state.push_transcript_entry(plain_entry("Agentic run skipped", std::string(kTurnRunningBody)));
    return;
  }
  // Adds no entry and sets no status of its own; the state and the runtime sender are handed over
  // to the started task.
  start_agentic_task(ctx.controller, ctx.session, ctx.store, ctx.runtime_sender, ctx.state, command.task);
}

void run_command(LoopContext& ctx, const slash::Agents&) {
  ctx.state.composer.clear_input();
  const state::LocalState db = controller_state(ctx.controller);
  // A merge that a kill left half-done is taken back before anything is
  // shown as merged, as `agents list` does.
  agentic::finish_interrupted_merges(db);
  const std::vector<state::AgenticArtifactRecord> workstreams =
      db.artifacts().list_agentic_artifacts(std::string("workstream"), 12);
  // Read after the interrupted merges have been dealt with, so that the listing reflects the state
  // that step leaves behind.
  const std::map<std::string, std::string> undos = agentic::interrupted_undos(db);
  std::string body;
  for (const state::AgenticArtifactRecord& artifact : workstreams) {
    if (!body.empty()) body += "\n";
    // The id shown is the artifact's own, while the undo lookup below goes by the workstream id
    // stored in the payload. The two must not be swapped, since the map is keyed by the latter.
    body += artifact.id + "  " + workstream_status(artifact.payload) + "  " + artifact.title;
    // A half put back tree must not pass for merged.
    const auto undo = undos.find(agentic::stored_workstream_id(artifact.payload));
    if (undo != undos.end()) body += "  " + agentic::interrupted_undo_note(undo->second);
  }
  if (workstreams.empty()) body = "No agent workstreams yet.";
  ctx.state.push_transcript_entry(plain_entry("Workstreams", std::move(body)));
  ctx.state.status = "workstreams listed";
}

void run_command(LoopContext& ctx, const slash::Merge& command) {
  ctx.state.composer.clear_input();
  // A normal return counts as success and leads to the entry and status below. If the merge
  // throws, neither is reached, so the interface does not claim a merge.
  const agentic::MergeOutcome outcome =
      agentic::merge_workstream_by_id(controller_state(ctx.controller), command.workstream_id);
  ctx.state.push_transcript_entry(plain_entry("Merge", merge_outcome_text(outcome)));
  ctx.state.status = "workstream merged";
}

void run_command(LoopContext& ctx, const slash::Undo& command) {
  ctx.state.composer.clear_input();
  // The id is handed on as parsed, empty for a bare `/undo`, which leaves the choice of the merge
  // to `undo_merge_by_id`.
  const agentic::MergeOutcome outcome =
      agentic::undo_merge_by_id(controller_state(ctx.controller), command.merge_id);
  ctx.state.push_transcript_entry(plain_entry("Undo", merge_outcome_text(outcome)));
  ctx.state.status = "merge undone";
}

void run_command(LoopContext& ctx, const slash::Map&) {
  ctx.state.composer.clear_input();
  // Built afresh on each call for the session's working directory; no earlier map is reused here.
  const agentic::CodeMapReport map = agentic::build_code_map(ctx.controller.config(), ctx.state.session.cwd);
  ctx.state.push_transcript_entry(plain_entry("Code map", code_map_text(map)));
  ctx.state.status = "code map generated";
}

void run_command(LoopContext& ctx, const slash::Debug&) {
  ctx.state.composer.clear_input();
  const std::vector<session::SessionEvent> events = ctx.session.load_events();
  const state::LocalState db = controller_state(ctx.controller);
  // The snapshot supplies the session id under which the packet is created; its contents come from
  // the events loaded above.
  const session::SessionMetadata metadata = ctx.session.snapshot();
  const agentic::DebugPacket packet = agentic::create_debug_packet_from_session(db, metadata.id, events);
  ctx.state.push_transcript_entry(plain_entry("Debug packet", state::to_pretty_json(packet)));
  ctx.state.status = "debug packet created";
}

void run_command(LoopContext& ctx, const slash::Pr&) {
  ctx.state.composer.clear_input();
  const state::LocalState db = controller_state(ctx.controller);
  // The argument of `value_or` is evaluated in any case, so the ad hoc report is built even when a
  // stored one is found and used.
  const agentic::TrustReport trust = app::stored_trust_report(db).value_or(app::ad_hoc_trust_report());
  const agentic::PrPackage package =
      agentic::create_pr_package(ctx.state.session.cwd, ctx.controller.config(), trust, false);
  // File names need not be valid UTF-8, so the native path goes through `utf8_lossy` before it
  // becomes part of the transcript text.
  ctx.state.push_transcript_entry(
      plain_entry("PR package", package.id + " at " + text::utf8_lossy(package.path.native())));
  ctx.state.status = "PR package created";
}

void run_command(LoopContext& ctx, const slash::Trust&) {
  ctx.state.composer.clear_input();
  std::optional<agentic::TrustReport> report = app::stored_trust_report(controller_state(ctx.controller));
  // The session's events are loaded only when there is no stored report. The fallback differs from
  // that of `/pr`, which takes an ad hoc report, so without a stored one the two commands can work
  // from different reports.
  if (!report) report = agentic::build_trust_report_from_session(ctx.session.load_events());
  ctx.state.push_transcript_entry(plain_entry("Trust", state::to_pretty_json(*report)));
  ctx.state.status = "trust report shown";
}

}  // namespace kelvane::tui
