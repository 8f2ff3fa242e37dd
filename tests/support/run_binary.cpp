#include "support/run_binary.hpp"

#include <chrono>
#include <string_view>

#include "process/process.hpp"

extern char** environ;

namespace kelvane::testing {
namespace {

// Variables of the test process that would change what the binary does.
bool is_influential(std::string_view name) {
  for (std::string_view prefix : {"KELVANE", "XDG_", "RUST_"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact : {"HOME", "SHELL", "NO_COLOR", "TMPDIR"}) {
    if (name == exact) return true;
  }
  return false;
}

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
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (is_influential(name) && !env.contains(name)) command.env_remove.push_back(name);
  }
  for (const auto& [name, value] : env) command.env_set.emplace_back(name, value);

  const process::Result r = process::run(command, {.timeout = std::chrono::seconds(30)});
  BinaryResult out;
  out.exit_code = r.exit_code.value_or(-1);
  out.signal = r.signal;
  out.out = r.out.bytes;
  out.err = r.err.bytes;
  return out;
}

BinaryResult run_kelvane(const std::vector<std::string>& args, const EnvMap& env,
                         const std::optional<std::filesystem::path>& cwd) {
  return run_binary(KELVANE_BINARY, args, env, cwd);
}

}  // namespace kelvane::testing
