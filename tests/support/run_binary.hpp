#pragma once
// Runs the built `kelvane` binary for end-to-end tests: a clean
// environment (no kelvane, XDG, colour or log variables of the test process
// leak in) plus the variables the test gives, standard input from
// /dev/null, both outputs captured.
//
//   TempDir home;
//   auto r = run_kelvane({"status"}, home_environment(home.path()));
//   EXPECT_EQ(r.exit_code, 1);
//
// `run_binary_on_terminal` runs it with its outputs on a pseudo-terminal.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

using EnvMap = std::map<std::string, std::string>;

struct BinaryResult {
  /// -1 when the process ended by a signal (see `signal`).
  int exit_code = -1;
  std::optional<int> signal;
  std::string out;
  std::string err;
};

/// HOME and the three XDG directories inside `home`, SHELL=/bin/bash and
/// NO_COLOR=1.
EnvMap home_environment(const std::filesystem::path& home);

/// Runs `program` with `args` and exactly the variables that matter set as
/// in `env`; times out after 30 seconds.
BinaryResult run_binary(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const EnvMap& env, const std::optional<std::filesystem::path>& cwd = std::nullopt);

/// `run_binary` on the kelvane binary of this build.
BinaryResult run_kelvane(const std::vector<std::string>& args, const EnvMap& env,
                         const std::optional<std::filesystem::path>& cwd = std::nullopt);

/// `run_binary` with standard output and standard error both on one new
/// pseudo-terminal, as when a person runs the program in a terminal. The
/// terminal is in raw mode, so the bytes arrive exactly as written; `out`
/// holds both streams in the order written and `err` stays empty.
BinaryResult run_binary_on_terminal(const std::filesystem::path& program,
                                    const std::vector<std::string>& args, const EnvMap& env,
                                    const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace kelvane::testing
