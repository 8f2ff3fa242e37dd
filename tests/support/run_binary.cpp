#include "support/run_binary.hpp"

#include <chrono>

#include "process/process.hpp"
#include "support/child_environment.hpp"
#include "support/terminal_process.hpp"

namespace kelvane::testing {
namespace {

constexpr auto kRunLimit = std::chrono::seconds(30);

}  // namespace

EnvMap home_environment(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()},
          {"XDG_STATE_HOME", (home / ".local" / "state").string()},
          {"SHELL", "/bin/bash"},
          {"NO_COLOR", "1"}};
}

BinaryResult run_binary(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const EnvMap& env, const std::optional<std::filesystem::path>& cwd) {
  process::Command command{.program = program.string(), .args = args, .cwd = cwd};
  command.env_remove = influential_variables_not_in(env);
  for (const auto& [name, value] : env) command.env_set.emplace_back(name, value);

  const process::Result r = process::run(command, {.timeout = kRunLimit});
  BinaryResult out;
  out.exit_code = r.exit_code.value_or(-1);
  out.signal = r.signal;
  out.out = r.out.bytes;
  out.err = r.err.bytes;
  return out;
}

BinaryResult run_binary_on_terminal(const std::filesystem::path& program,
                                    const std::vector<std::string>& args, const EnvMap& env,
                                    const std::optional<std::filesystem::path>& cwd) {
  TerminalProcess child(program, args, env, cwd, /*typed_input=*/false);
  return child.finish(kRunLimit);
}

BinaryResult run_kelvane(const std::vector<std::string>& args, const EnvMap& env,
                         const std::optional<std::filesystem::path>& cwd) {
  return run_binary(KELVANE_BINARY, args, env, cwd);
}

}  // namespace kelvane::testing
