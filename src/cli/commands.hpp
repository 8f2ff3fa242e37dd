#pragma once
// The command line of kelvane: its definition for the parser (parser.hpp)
// and the typed records it is read into. `Cli::parse` is the entry point:
// it returns the parsed `Cli`, or an `ExitRequest` (help, version, usage
// error) that start-up prints before ending with its status.
//
// The settings it offers (the global overrides and the options of
// `config init`) come from the configuration's settings table: their value
// sets from the enumerations' names and command-line aliases, their defaults
// from the built-in values, and they are read into the configuration's own
// records with typed values. Uses the base layer and `config`.
//
// A new subcommand: its argument record and its place in `Commands::Value`;
// its definition in `Commands::add_subcommands`, its reading in
// `Commands::from_matches` and its name in `Commands::names()` at the same
// position (commands.cpp). Its handler goes in
// app/commands/<group>/<name>_command.{hpp,cpp} (agentic, session, service or
// store), taking a `CommandContext` (app/support/command_context.hpp), with
// its arm in `app::dispatch`, where a `static_assert` keeps every subcommand
// handled. Tests: tests/cli/ (parsing, usage errors) and the same place under
// tests/app/commands/ (the handler, usually through the built binary in a
// temporary home).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/parser.hpp"
#include "config/file_config.hpp"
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

/// One `--path-map OLD=NEW` pair; either side may be empty.
struct PathMap {
  std::filesystem::path old_path;
  std::filesystem::path new_path;
  bool operator==(const PathMap&) const = default;
};

/// Splits at the first "=". Throws `Error` "path-map must be OLD=NEW, got: <value>".
PathMap parse_path_map(std::string_view value);

// --- Small argument records ------------------------------------------------

struct DoctorArgs {
  std::optional<std::filesystem::path> smoke_status_path;
  std::uint64_t smoke_stale_hours = 168;
  bool skip_smoke_gating = false;
};

struct LearnArgs {
  bool refresh = false;
  bool print = false;
};

struct VerifyArgs {
  bool last = false;
  std::optional<std::string> command;
};

struct DebugArgs {
  bool last = false;
  std::optional<std::string> command;
};

struct AuditArgs {
  std::optional<std::string> session;
  bool latest = false;
  bool json = false;
};

struct MapArgs {
  bool refresh = false;
};

struct TrustArgs {
  bool latest = false;
};

struct SmokeArgs {
  bool keep = false;
};

// --- memory and skills -------------------------------------------------------

struct MemoryCommands {
  struct List {};
  struct Remember {
    std::string target;
    std::string content;
  };
  struct Forget {
    std::string target;
    std::string substring;
  };
  struct Search {
    std::string query;
    std::uint64_t limit = 10;
  };
  struct Pending {};
  struct Apply {
    std::string id;
  };
  struct Reject {
    std::string id;
  };
  std::variant<List, Remember, Forget, Search, Pending, Apply, Reject> value;

  static bool is_known_subcommand(std::string_view name);
  static MemoryCommands from_matches(const Matches& memory);
};

struct MemoryArgs {
  std::optional<MemoryCommands> command;  ///< absent: behave as `list`
  static MemoryArgs from_matches(const Matches& memory);
};

struct SkillsCommands {
  struct List {};
  struct Marketplace {};
  struct Install {
    std::string id;
  };
  struct Show {
    std::string id;
  };
  struct New {
    std::string id;
    std::optional<std::string> description;
    std::string content;
  };
  struct Pending {};
  struct Apply {
    std::string id;
  };
  struct Reject {
    std::string id;
  };
  std::variant<List, Marketplace, Install, Show, New, Pending, Apply, Reject> value;

  static bool is_known_subcommand(std::string_view name);
  static SkillsCommands from_matches(const Matches& skills);
};

struct SkillsArgs {
  std::optional<SkillsCommands> command;  ///< absent: behave as `list`
  static SkillsArgs from_matches(const Matches& skills);
};

// --- jobs, agents, daemon, pr --------------------------------------------------

struct JobsCommands {
  struct List {};
  struct Show {
    std::string id;
  };
  struct Cancel {
    std::string id;
  };
  struct Tail {
    std::string id;
  };
  std::variant<List, Show, Cancel, Tail> value;
  static JobsCommands from_matches(const Matches& jobs);
};

struct JobsArgs {
  JobsCommands command;
};

struct AgentsCommands {
  struct List {};
  struct Show {
    std::string id;
  };
  struct Cancel {
    std::string id;
  };
  struct Merge {
    std::string id;
  };
  struct Undo {
    std::optional<std::string> id;  ///< absent: the latest merge
  };
  std::variant<List, Show, Cancel, Merge, Undo> value;
  static AgentsCommands from_matches(const Matches& agents);
};

struct AgentsArgs {
  AgentsCommands command;
};

struct DaemonCommands {
  struct Status {};
  std::variant<Status> value;
  static DaemonCommands from_matches(const Matches& daemon);
};

struct DaemonArgs {
  std::string host{config::kDefaultDaemonHost};
  std::uint16_t port = config::kDefaultDaemonPort;
  std::vector<std::string> allowed_origins;
  std::optional<DaemonCommands> command;  ///< absent: serve
  static DaemonArgs from_matches(const Matches& daemon);
};

/// `pr package`. The first alternative of a variant is declared outside the
/// record that holds the variant: inside it, g++ cannot tell yet that a struct
/// with member initialisers is default-constructible, and initialising the
/// variant in place instead costs each file that includes this one.
struct PrPackageArgs {
  bool commit = false;
};

struct PrCommands {
  using Package = PrPackageArgs;
  std::variant<Package> value;
  static PrCommands from_matches(const Matches& pr);
};

struct PrArgs {
  PrCommands command;
};

// --- rust ------------------------------------------------------------------------

struct RustAuditCliArgs {
  bool staged = false;
  std::optional<std::string> base;
  std::vector<std::string> checks;  ///< each `--checks` value split at ",", empty pieces kept
  std::string model_policy = "auto";
  std::string repo_visibility = "private";
  bool require_lockfile = false;
  bool locked = false;
  std::string node_trust_policy = "any_capable";
  std::string cargo_cache_policy = "isolated";
  bool json = false;
  bool apply = false;
};

struct RustCiDiagnoseCliArgs {
  std::string command;
  std::filesystem::path log;
  std::string repo_visibility = "private";
  bool propose_patch = false;
  std::string model_policy = "auto";
  bool json = false;
  bool apply = false;
};

struct RustCommands {
  struct Audit {
    RustAuditCliArgs args;
  };
  struct Repair {
    RustAuditCliArgs args;
  };
  struct CiDiagnose {
    RustCiDiagnoseCliArgs args;
  };
  std::variant<Audit, Repair, CiDiagnose> value;
  static RustCommands from_matches(const Matches& rust);
};

struct RustArgs {
  RustCommands command;
};

// --- config init -------------------------------------------------------------------

struct ConfigInitArgs {
  /// What the file is to hold: every setting `config init` offers, each
  /// with its built-in value when not given, except the API key, the model
  /// and the daemon token, which stay absent.
  config::FileConfig settings;
  bool force = false;

  static void add_arguments(CommandSpec& init, const BuiltInDefaults& defaults);
  static ConfigInitArgs from_matches(const Matches& init);
};

struct ConfigCommands {
  struct Init {
    ConfigInitArgs args;
  };
  std::variant<Init> value;
  static ConfigCommands from_matches(const Matches& config);
};

// --- The subcommand table ------------------------------------------------------------

/// `run`, declared here as `PrPackageArgs` is.
struct RunArgs {
  bool detach = false;
  bool agentic = false;
  std::vector<PathMap> path_map;
  std::string prompt;
};

struct Commands {
  using Run = RunArgs;
  struct Models {};
  struct Status {};
  struct Sessions {
    bool remote = false;
  };
  struct Prune {
    std::uint64_t older_than_days = 30;
    bool dry_run = false;
  };
  struct Resume {
    std::string session_id;
    std::optional<std::filesystem::path> cwd;
    std::vector<PathMap> path_map;
  };
  struct Config {
    ConfigCommands command;
  };
  struct Export {
    std::optional<std::filesystem::path> output;
  };
  struct Transcript {
    std::string session;
    std::optional<std::filesystem::path> output;
  };
  struct Import {
    std::filesystem::path input;
  };

  /// The 25 subcommands in declaration order; `value.index()` is the dispatch key.
  using Value =
      std::variant<Run, AgentsArgs, MapArgs, DebugArgs, PrArgs, RustArgs, TrustArgs, Models, Status, Sessions,
                   Prune, LearnArgs, VerifyArgs, AuditArgs, MemoryArgs, SkillsArgs, DaemonArgs, JobsArgs,
                   SmokeArgs, Resume, DoctorArgs, Config, Export, Transcript, Import>;
  Value value;  // a default `run` until set

  // Made once, in commands.cpp: copying, moving or destroying the variant of
  // the 25 subcommands is some seconds of compiling in each file that does it.
  // No copy assignment: nothing needs it, and it would cost as much again.
  Commands();
  Commands(Value command);
  Commands(const Commands& other);
  Commands(Commands&& other) noexcept;
  Commands& operator=(Commands&& other) noexcept;
  ~Commands();

  /// The subcommand's name ("run", "agents", ...).
  std::string_view name() const;

  /// The 25 names in declaration order.
  static const std::vector<std::string_view>& names();
  static bool is_known_subcommand(std::string_view name);
  static void add_subcommands(CommandSpec& root, const BuiltInDefaults& defaults);
  static Commands from_matches(const Matches& root);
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
  std::optional<Commands> command;  ///< absent: the interactive interface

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
