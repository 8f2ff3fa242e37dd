#include "app/dispatch.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

#include "app/config_init_command.hpp"
#include "app/learn_verify_command.hpp"
#include "app/memory_command.hpp"
#include "app/models_command.hpp"
#include "app/runtime.hpp"
#include "app/skills_command.hpp"
#include "app/state_transfer_command.hpp"
#include "app/status_command.hpp"

namespace kelvane::app {
namespace {

template <class T, class... Ts>
constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

}  // namespace

Error not_available_error(const std::string& what) {
  std::string text = what + " is not available in this build.";
  FriendlyMessageError marker(text);
  return Error(std::move(text), std::move(marker));
}

int dispatch(const cli::Cli& cli, const config::AppPaths& paths) {
  if (!cli.command) throw not_available_error("The interactive interface");
  // A copy, so a handler can never see the record change under it.
  const cli::Commands command = *cli.command;
  return std::visit(
      [&](const auto& args) -> int {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, cli::Commands::Models>) {
          models_command(paths, cli, hosted_catalog());
          return 0;
        } else if constexpr (std::is_same_v<T, cli::Commands::Status>) {
          return status_command(paths, cli, hosted_catalog());
        } else if constexpr (std::is_same_v<T, cli::Commands::Config>) {
          const auto& init = std::get<cli::ConfigCommands::Init>(args.command.value);
          config_init_command(init.args, paths, hosted_catalog());
          return 0;
        } else if constexpr (std::is_same_v<T, cli::MemoryArgs>) {
          memory_command(paths, args);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::SkillsArgs>) {
          std::error_code ec;
          std::filesystem::path cwd = std::filesystem::current_path(ec);
          skills_command(paths, args,
                         ec ? std::nullopt : std::optional<std::filesystem::path>(std::move(cwd)));
          return 0;
        } else if constexpr (std::is_same_v<T, cli::LearnArgs>) {
          learn_command(paths, cli, args, no_session_access());
          return 0;
        } else if constexpr (std::is_same_v<T, cli::VerifyArgs>) {
          verify_command(paths, cli, args, no_session_access());
          return 0;
        } else if constexpr (std::is_same_v<T, cli::Commands::Export>) {
          export_state_command(paths, args.output);
          return 0;
        } else if constexpr (std::is_same_v<T, cli::Commands::Import>) {
          import_state_command(paths, args.input);
          return 0;
        } else {
          static_assert(
              is_one_of<T, cli::Commands::Run, cli::AgentsArgs, cli::MapArgs, cli::DebugArgs, cli::PrArgs,
                        cli::RustArgs, cli::TrustArgs, cli::Commands::Sessions, cli::Commands::Prune,
                        cli::AuditArgs, cli::DaemonArgs, cli::JobsArgs, cli::SmokeArgs, cli::Commands::Resume,
                        cli::DoctorArgs, cli::Commands::Transcript>,
              "every subcommand has a handler");
          throw not_available_error("`kelvane " + std::string(command.name()) + "`");
        }
      },
      command.value);
}

}  // namespace kelvane::app
