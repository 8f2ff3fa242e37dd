/*
 * Turns a parsed command line into one handler call and an exit status. dispatch first starts the
 * HTTP preload if talks_to_a_service says so, then builds the context, and from there on works
 * only with the context's copy of the command line. Without a subcommand it runs the interactive
 * driver; otherwise a visit selects the handler by the subcommand's type. Status, run, resume and
 * doctor supply their own exit status, while the other handlers count as 0 once they return and
 * signal failure by throwing.
 */
#include "app/dispatch.hpp"

#include <optional>
#include <type_traits>
#include <variant>

#include "app/commands/agentic/agentic_commands.hpp"
#include "app/commands/agentic/learn_verify_command.hpp"
#include "app/commands/agentic/map_command.hpp"
#include "app/commands/agentic/pr_command.hpp"
#include "app/commands/agentic/trust_command.hpp"
#include "app/commands/service/audit_command.hpp"
#include "app/commands/service/config_init_command.hpp"
#include "app/commands/service/jobs_command.hpp"
#include "app/commands/service/models_command.hpp"
#include "app/commands/service/not_available.hpp"
#include "app/commands/service/rust_command.hpp"
#include "app/commands/service/smoke_command.hpp"
#include "app/commands/service/status_command.hpp"
#include "app/commands/session/prune_command.hpp"
#include "app/commands/session/run_command.hpp"
#include "app/commands/session/sessions_command.hpp"
#include "app/commands/session/state_transfer_command.hpp"
#include "app/commands/session/transcript_command.hpp"
#include "app/commands/store/memory_command.hpp"
#include "app/commands/store/skills_command.hpp"
#include "app/interactive/interactive_driver.hpp"
#include "app/support/command_context.hpp"
#include "cli/commands.hpp"
#include "config/file_config.hpp"
#include "doctor/doctor.hpp"
#include "http/http_client.hpp"

namespace kelvane::app {

bool talks_to_a_service(const cli::Cli& cli) {
  if (!cli.command) return true;  // the interactive interface
  // Told by the subcommand's kind alone (and, for `sessions`, its flag):
  // no visit over every kind is needed for a yes or no.
  const cli::Commands::Value& command = cli.command->value;
  // The flag settles the answer for `sessions` alone, without going on to the list below: with
  // `remote` unset the result is false and no preload starts.
  if (const auto* sessions = std::get_if<cli::Commands::Sessions>(&command)) return sessions->remote;
  // A kind that is not named here yields false. A new subcommand that uses the network has to be
  // added by hand, since the compiler does not ask for it as it does in dispatch.
  return std::holds_alternative<cli::Commands::Run>(command) ||
         std::holds_alternative<cli::Commands::Resume>(command) ||
         std::holds_alternative<cli::Commands::Models>(command) ||
         std::holds_alternative<cli::Commands::Status>(command) ||
         std::holds_alternative<cli::Commands::Config>(command) ||
         std::holds_alternative<cli::DoctorArgs>(command) ||
         std::holds_alternative<cli::SmokeArgs>(command) || std::holds_alternative<cli::RustArgs>(command) ||
         std::holds_alternative<cli::DaemonArgs>(command);
}

int dispatch(const cli::Cli& cli, const config::AppPaths& paths, const UpperHooks& hooks) {
  // Started before the configuration and the sessions are read; it ends (the
  // load waited for, if it is still under way) when the command has.
  std::optional<http::CurlPreload> preload;
  // Left empty for a command that stays local. Being declared before `ctx`, the preload is
  // destroyed after it, on a normal return as well as when a handler throws, so it covers the
  // handler's whole run.
  if (talks_to_a_service(cli)) preload.emplace();
  // The context holds its own copy, so a handler can never see the record
  // change under it.
  const CommandContext ctx = process_context(cli, paths);
  if (!ctx.cli.command) {
    // Only the session id can come from the top-level command line here; the other fields of
    // InteractiveArgs keep their defaults, unlike for `resume` below.
    return run_interactive(ctx, InteractiveArgs{.session_id = ctx.cli.session}, hooks.run_interface,
                           CrashQuestion::standard(), hooks.run_account_screen);
  }
  // Refers into the context's own copy, so `args` in the visitor stays valid as long as `ctx`
  // does.
  const cli::Commands& command = *ctx.cli.command;
  // One generic lambda is instantiated for each subcommand type. std::visit needs the same return
  // type from all of them, hence the explicit int and the `return 0` after handlers whose result
  // is not used.
  return std::visit(
      [&](const auto& args) -> int {
        using T = std::decay_t<decltype(args)>;
        // T is the bare type, because `args` is a const reference and would match none of the
        // names otherwise. Branches that do not match are discarded at compile time, so each may
        // use members that only its own type has.
        if constexpr (std::is_same_v<T, cli::Commands::Models>) {
          models_command(ctx);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::Commands::Status>) {
          return status_command(ctx);
        } else if constexpr (std::is_same_v<T, cli::Commands::Config>) {
          // std::get throws std::bad_variant_access if another alternative is held, so a further
          // `config` subcommand would need its own case here.
          config_init_command(ctx, std::get<cli::ConfigCommands::Init>(args.command.value).args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::MemoryArgs>) {
          memory_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::SkillsArgs>) {
          skills_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::LearnArgs>) {
          learn_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::VerifyArgs>) {
          verify_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::Commands::Export>) {
          export_state_command(ctx, args.output);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::Commands::Import>) {
          import_state_command(ctx, args.input);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::Commands::Sessions>) {
          sessions_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::Commands::Prune>) {
          prune_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::Commands::Run>) {
          return run_command(ctx, args);
        } else if constexpr (std::is_same_v<T, cli::Commands::Transcript>) {
          transcript_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::SmokeArgs>) {
          smoke_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::AuditArgs>) {
          audit_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::RustArgs>) {
          rust_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::Commands::Resume>) {
          // Enters the same driver as a start without a subcommand, but takes the directory, the
          // path map and the session id from the subcommand.
          return run_interactive(
              ctx, InteractiveArgs{.cwd = args.cwd, .path_map = args.path_map, .session_id = args.session_id},
              hooks.run_interface, CrashQuestion::standard(), hooks.run_account_screen);
        } else if constexpr (std::is_same_v<T, cli::JobsArgs>) {
          jobs_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::AgentsArgs>) {
          agents_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::DaemonArgs>) {
          // The hook is null by default, so it is tested before the call; the error then takes the
          // same way out as one thrown by a handler.
          if (!hooks.daemon_command) throw not_available_error("`kelvane daemon`");
          hooks.daemon_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::MapArgs>) {
          map_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::TrustArgs>) {
          trust_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::PrArgs>) {
          pr_command(ctx, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::DebugArgs>) {
          debug_command(ctx, args);
          return 0;
        } else {
          // A subcommand type added to the variant without a branch above lands here and stops the
          // build, so it cannot be forgotten and run as `doctor`.
          static_assert(std::is_same_v<T, cli::DoctorArgs>, "every subcommand has a handler");
          // An unreadable configuration ends the command before any line.
          const config::FileConfig file = config::load_file_config(ctx.paths);
          // Doctor gets the file's configuration and the command line's overrides separately;
          // exit_status turns its result into the process's status.
          return doctor::exit_status(doctor::run_to_stdout(file, ctx.cli.overrides, ctx.paths, args));
        }
      },
      command.value);
}

}  // namespace kelvane::app
