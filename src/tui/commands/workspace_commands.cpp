#include "tui/commands/workspace_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/commands/not_available.hpp"
#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "enums/enum_names.hpp"
#include "repo_profile/profile_store.hpp"
#include "repo_profile/verification_commands.hpp"
#include "repo_profile/verification_runner.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
#include "tui/commands/command_support.hpp"
#include "tui/transcript/entry_builders.hpp"
#include "tui/transcript/resume_recap.hpp"

namespace kelvane::tui {
namespace {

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
  std::optional<repo_profile::RepoProfile> profile = repo_profile::load_profile(paths, cwd);
  if (profile) return profile;
  try {
    return repo_profile::learn_profile(paths, cwd, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

/// Ends a command that needs the agentic workstreams.
[[noreturn]] void agentic_work_not_available(LoopContext& ctx, std::string_view command_word) {
  ctx.state.composer.clear_input();
  throw app::not_available_error("`" + std::string(command_word) + "`");
}

}  // namespace

void SessionInfo::refresh_profile_status(const config::AppPaths& paths) {
  std::optional<repo_profile::RepoProfile> profile;
  try {
    profile = repo_profile::load_profile(paths, cwd);
  } catch (const std::exception&) {
  }
  profile_state = profile ? repo_profile::status_of(*profile, time::now_utc()).state
                          : repo_profile::ProfileState::Missing;
  profile_workflow_count = profile ? profile->workflow_commands.size() : 0;
}

void run_command(LoopContext& ctx, const slash::Learn&) {
  ctx.state.composer.clear_input();
  const config::AppPaths& paths = ctx.controller.config().paths;
  const repo_profile::RepoProfile profile = repo_profile::learn_profile(paths, ctx.state.session.cwd, true);
  append_session_event(
      ctx, session::SessionEvent::RepoProfileUpdated{time::now_utc(), profile.repo_root, profile.repo_id,
                                                     profile.workflow_commands.size()});
  ctx.state.session.refresh_profile_status(paths);
  ctx.state.push_transcript_entry(plain_entry("Repo profile updated", learned_profile_text(profile)));
  ctx.state.status = "repo profile updated";
}

void run_command(LoopContext& ctx, const slash::Verify&) {
  ctx.state.composer.clear_input();
  if (ctx.state.turn.active) {
    ctx.state.push_transcript_entry(plain_entry("Verification skipped", std::string(kTurnRunningBody)));
    return;
  }
  const config::RuntimeConfig& settings = ctx.controller.config();
  const std::optional<repo_profile::RepoProfile> profile =
      profile_for_verification(settings.paths, ctx.state.session.cwd);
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
  for (const repo_profile::WorkflowCommand& command : commands) {
    repo_profile::VerificationRun run =
        repo_profile::run_verification_command(root, settings.shell, command, settings.command_timeout_secs,
                                               settings.max_tool_output_bytes, version);
    TranscriptEntry entry = verification_transcript_entry(run);
    append_session_event(
        ctx, session::SessionEvent::VerificationRun{time::now_utc(), std::move(run), std::nullopt});
    ctx.state.push_transcript_entry(std::move(entry));
  }
  ctx.state.status = "verification complete";
}

void run_command(LoopContext& ctx, const slash::Audit&) {
  ctx.state.composer.clear_input();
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
  if (text::trim(command.task).empty()) {
    ctx.state.push_transcript_entry(plain_entry("Agentic run", "Usage: /agentic <task>"));
    return;
  }
  agentic_work_not_available(ctx, "/agentic");
}

void run_command(LoopContext& ctx, const slash::Agents&) { agentic_work_not_available(ctx, "/agents"); }
void run_command(LoopContext& ctx, const slash::Merge&) { agentic_work_not_available(ctx, "/merge"); }
void run_command(LoopContext& ctx, const slash::Undo&) { agentic_work_not_available(ctx, "/undo"); }
void run_command(LoopContext& ctx, const slash::Map&) { agentic_work_not_available(ctx, "/map"); }
void run_command(LoopContext& ctx, const slash::Debug&) { agentic_work_not_available(ctx, "/debug"); }
void run_command(LoopContext& ctx, const slash::Pr&) { agentic_work_not_available(ctx, "/pr"); }
void run_command(LoopContext& ctx, const slash::Trust&) { agentic_work_not_available(ctx, "/trust"); }

}  // namespace kelvane::tui
