#pragma once
// The parsed command line as a whole: the global options, the session and
// the subcommand, if any. What most of the program passes around; the
// subcommands' own records are in commands.hpp, which a file includes only
// when it looks into the subcommand.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/environment.hpp"
#include "config/runtime_config.hpp"

namespace kelvane::cli {

inline constexpr std::string_view kProgramName = "kelvane";
inline constexpr std::string_view kVersion = "0.1.0";

/// What `kelvane --version` prints.
inline std::string version_text() { return std::string(kProgramName) + " " + std::string(kVersion) + "\n"; }

/// The defaults worked out when the process starts. Start-up computes them
/// once (`config::ComputedDefaults::of_process`) and passes the same values
/// to every build of the definition, so help and parsing always agree.
using BuiltInDefaults = config::ComputedDefaults;

// The parser's records (parser.hpp), named here only in declarations.
struct CommandSpec;
class Matches;

struct Commands;

/// The subcommand of a command line, or none: what `std::optional<Commands>`
/// offers the command line's readers, with the subcommand held apart, so
/// that a file that only passes the command line on never compiles the
/// records of the 25 subcommands.
class OptionalCommands {
 public:
  OptionalCommands() noexcept;
  OptionalCommands(const OptionalCommands& other);
  OptionalCommands(OptionalCommands&& other) noexcept;
  OptionalCommands& operator=(OptionalCommands&& other) noexcept;
  ~OptionalCommands();

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const Commands& operator*() const noexcept { return *value_; }
  Commands& operator*() noexcept { return *value_; }
  const Commands* operator->() const noexcept { return value_.get(); }
  Commands* operator->() noexcept { return value_.get(); }
  Commands& emplace(Commands command);

 private:
  std::unique_ptr<Commands> value_;
};

// --- The whole command line --------------------------------------------------------

/// Result of `Cli::parse`: the record, or what to print and the exit status.
struct Cli;
using CliParse = std::variant<Cli, ExitRequest>;

struct Cli {
  /// The global options that override config.toml: the API's base URL, key
  /// and model, the four modes and the theme.
  config::RuntimeOverrides overrides;
  std::optional<std::string> session;
  OptionalCommands command;  ///< absent: the interactive interface

  /// The complete definition of the kelvane command line.
  static CommandSpec command_definition(const BuiltInDefaults& defaults);
  /// Adds the global options, the subcommands, the version and the description to `root`.
  static void add_arguments(CommandSpec& root, const BuiltInDefaults& defaults);
  /// Reads the record out of the parser's result; throws `Error` with an `ArgumentReadError`.
  static Cli from_matches(const Matches& root);

  /// Parses `args` (the process's arguments without the program's own path).
  /// Usage errors give status 2 (text for stderr); help and version give 0
  /// (text for stdout); `config`, `jobs`, `agents`, `pr` and `rust` alone
  /// give their help on stderr with status 2.
  static CliParse parse(const std::vector<std::string>& args, const EnvLookup& env,
                        const BuiltInDefaults& defaults);

  /// Fills an absent base URL, key and model from KELVANET_API_BASE_URL,
  /// KELVANET_API_KEY and KELVANET_MODEL (trimmed; empty counts as unset).
  /// For `config init` also fills its absent key and model, and replaces its
  /// base URL while it equals `default_api_base_url`. Run once, after parsing.
  void apply_environment_aliases(const EnvLookup& env, std::string_view default_api_base_url);
};

/// The variable's value trimmed of Unicode white space; absent when unset,
/// not valid UTF-8, or blank.
std::optional<std::string> clean_env_value_from(const EnvLookup& env, std::string_view name);

}  // namespace kelvane::cli
