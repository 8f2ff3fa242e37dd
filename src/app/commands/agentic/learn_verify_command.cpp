/*
 * Learns a repository's profile and runs the verification commands chosen with it. The learn path
 * prints the profile and, when a session is named, appends an update event to it. The verify path
 * loads the stored profile or learns one, picks the commands, then runs them one after another,
 * printing each result and recording it when there is a session log. The formatting functions only
 * build text, and the commands do the printing.
 */
#include "app/commands/agentic/learn_verify_command.hpp"

#include <optional>
#include <variant>

#include "app/output.hpp"
#include "app/support/runtime.hpp"
#include "config/file_config.hpp"
#include "config/runtime_config.hpp"
#include "enums/enum_names.hpp"
#include "log/best_effort.hpp"
#include "repo_profile/profile_store.hpp"
#include "repo_profile/verification_commands.hpp"
#include "repo_profile/verification_runner.hpp"
#include "session/record/session_event.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

/// The detail of the newest turn summary, the text `--last` filters by.
std::optional<std::string> last_turn_detail(const std::vector<session::SessionEvent>& events) {
  // Searched from the end, so the first summary met is the last in the list. Without one the
  // result is empty, and verify then picks its commands with no filter.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* summary = std::get_if<session::SessionEvent::TurnSummary>(&it->value)) {
      return summary->detail;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string format_profile_summary(const repo_profile::RepoProfile& profile) {
  const std::size_t count = profile.workflow_commands.size();
  // Only a count of 1 drops the plural: "0 workflow commands", "1 workflow command", "2 workflow
  // commands".
  std::string out = "Repo profile: " + profile.repo_root.string() + " (" + profile.project_kind + ", " +
                    std::to_string(count) + " workflow command" + (count == 1 ? "" : "s") + ")\n";
  for (const repo_profile::WorkflowCommand& c : profile.workflow_commands) {
    out += "- " + c.name + " [" + std::string(enums::to_string(c.category)) + " confidence " +
           std::to_string(c.confidence) + "]: " + c.command +
           (repo_profile::is_imported_suggestion(c) ? " (imported suggestion, not approved here)" : "") +
           "\n";
  }
  return out;
}

std::string format_verification_run(const repo_profile::VerificationRun& run) {
  std::string out = std::string("verify ") + (run.success ? "passed" : "failed") + "> " + run.command + " (" +
                    std::to_string(run.duration_ms) + " ms)\n";
  // Output of nothing but whitespace counts as empty and gets no heading.
  const std::string_view out_text = text::trim(run.stdout_summary);
  if (!out_text.empty()) out += "stdout>\n" + std::string(out_text) + "\n";
  const std::string_view err_text = text::trim(run.stderr_summary);
  if (!err_text.empty()) out += "stderr>\n" + std::string(err_text) + "\n";
  return out;
}

void learn_command(const CommandContext& ctx, const cli::LearnArgs& args) {
  const config::AppPaths& paths = ctx.paths;
  const std::filesystem::path& cwd = ctx.current_dir();
  const repo_profile::RepoProfile profile = with_context(
      "learn repo profile", [&] { return repo_profile::learn_profile(paths, cwd, args.refresh); });
  ctx.out.print_outside(format_profile_summary(profile));
  if (args.print) {
    const std::string json =
        with_context("serialize repo profile", [&] { return repo_profile::to_pretty_json(profile); });
    ctx.out.print_outside(json + "\n");
  }
  // The session is loaded after the profile has been printed, so an exception from the load ends
  // the command with the summary already shown.
  if (ctx.cli.session) {
    const auto log = ctx.sessions.load(*ctx.cli.session);
    session::SessionEvent::RepoProfileUpdated event;
    event.at = time::now_utc();
    event.repo_root = profile.repo_root;
    event.repo_id = profile.repo_id;
    event.workflow_count = profile.workflow_commands.size();
    log->append_event(event);
  }
}

void verify_command(const CommandContext& ctx, const cli::VerifyArgs& args) {
  const config::AppPaths& paths = ctx.paths;
  const std::filesystem::path root = repo_profile::repo_root(ctx.current_dir());

  // The repository root, not the current directory, is used both to find the profile and to run
  // the commands, so verify acts alike from any subdirectory of a repository.
  std::optional<repo_profile::RepoProfile> profile = repo_profile::load_profile(paths, root);
  if (!profile) {
    // Learning is a convenience here: without a profile an explicit
    // command still runs.
    try {
      // The `false` is the refresh flag that `learn_command` fills from its arguments. Only an
      // `Error` is passed over here; other exceptions still end the command.
      profile = repo_profile::learn_profile(paths, root, false);
    } catch (const Error&) {
      log::best_effort_failed("kelvane::app", "learn repository profile before verify");
    }
  }

  const LocalRuntime local = local_runtime(paths, ctx.cli);
  const config::RuntimeConfig& settings = local.settings;
  // A session made for the runs records the model asked for, else a
  // placeholder rather than the local one.
  const bool has_model = local.sources.of(&config::FileConfig::model) != config::SettingSource::Unset;
  const config::SessionSettings new_session{
      .model = has_model ? settings.model : std::string(kVerifyPlaceholderModel),
      .api_base_url = settings.api_base_url};
  // Can be null, in which case the commands still run and print but nothing is recorded; hence the
  // checks on `log` below.
  const std::unique_ptr<SessionEventLog> log = ctx.sessions.verification_session(ctx.cli, new_session);

  std::optional<std::string> filter;
  // Read before the loop appends its own events. With `--last` but no log, or no turn summary in
  // it, the filter stays unset.
  if (args.last && log) filter = last_turn_detail(log->load_events());

  // The views borrow from `args.command` and `filter`, which both outlive this call.
  const std::vector<repo_profile::WorkflowCommand> commands = repo_profile::verification_commands(
      profile, args.command ? std::optional<std::string_view>(*args.command) : std::nullopt,
      filter ? std::optional<std::string_view>(*filter) : std::nullopt);
  if (commands.empty()) {
    ctx.out.print(
        "No verification commands found. Run `kelvane learn --refresh` first or pass `--command`.\n");
    return;
  }

  // Stays empty when no profile could be loaded or learned, as can happen with an explicit
  // command.
  const std::optional<std::uint32_t> profile_version =
      profile ? std::optional<std::uint32_t>(profile->version) : std::nullopt;
  // A failed command does not end the loop: with three commands of which the second fails, all
  // three are run and reported.
  for (const repo_profile::WorkflowCommand& command : commands) {
    // Printed before the run, so that the user can see which command is being waited for.
    ctx.out.print_outside("verify> " + command.command + "\n");
    const repo_profile::VerificationRun run =
        repo_profile::run_verification_command(root, settings.shell, command, settings.command_timeout_secs,
                                               settings.max_tool_output_bytes, profile_version);
    ctx.out.print_outside(format_verification_run(run));
    // Each result is appended right after its run, so an exception in a later command does not
    // lose the earlier records.
    if (log) {
      session::SessionEvent::VerificationRun event;
      event.at = time::now_utc();
      event.run = run;
      log->append_event(event);
    }
  }
}

}  // namespace kelvane::app
