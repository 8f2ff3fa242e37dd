#include "app/dispatch.hpp"

#include <type_traits>
#include <variant>

#include "app/config_init_command.hpp"
#include "app/models_command.hpp"
#include "app/runtime.hpp"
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
        } else {
          static_assert(is_one_of<T, cli::Commands::Run, cli::AgentsArgs, cli::MapArgs, cli::DebugArgs,
                                  cli::PrArgs, cli::RustArgs, cli::TrustArgs, cli::Commands::Sessions,
                                  cli::Commands::Prune, cli::LearnArgs, cli::VerifyArgs, cli::AuditArgs,
                                  cli::MemoryArgs, cli::SkillsArgs, cli::DaemonArgs, cli::JobsArgs,
                                  cli::SmokeArgs, cli::Commands::Resume, cli::DoctorArgs,
                                  cli::Commands::Export, cli::Commands::Transcript, cli::Commands::Import>,
                        "every subcommand has a handler");
          throw not_available_error("`kelvane " + std::string(command.name()) + "`");
        }
      },
      command.value);
}

}  // namespace kelvane::app
