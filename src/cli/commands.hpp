#pragma once
// The command line of kelvane: its definition for the parser (parser.hpp)
// and the typed records it is read into. `Cli::parse` (cli.hpp) is the entry
// point: it returns the parsed `Cli`, or an `ExitRequest` (help, version,
// usage error) that start-up prints before ending with its status. Here: the
// records of the subcommands with subcommands of their own and the table of
// all 25 (`Commands`); the plain argument records are in args.hpp.
//
// The settings it offers (the global overrides and the options of
// `config init`) come from the configuration's settings table: their value
// sets from the enumerations' names and command-line aliases, their defaults
// from the built-in values, and they are read into the configuration's own
// records with typed values. Uses the base layer and `config`.
//
// A new subcommand: its argument record (here, or in args.hpp when it holds
// no variant) and its place in `Commands::Value`;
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

#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/parser.hpp"
#include "config/file_config.hpp"
#include "config/runtime_config.hpp"

namespace kelvane::cli {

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

struct PrCommands {
  using Package = PrPackageArgs;
  std::variant<Package> value;
  static PrCommands from_matches(const Matches& pr);
};

struct PrArgs {
  PrCommands command;
};

// --- rust ------------------------------------------------------------------------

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

struct Commands {
  using Run = RunArgs;
  using Models = ModelsArgs;
  using Status = StatusArgs;
  using Sessions = SessionsArgs;
  using Prune = PruneArgs;
  using Resume = ResumeArgs;
  struct Config {
    ConfigCommands command;
  };
  using Export = ExportArgs;
  using Transcript = TranscriptArgs;
  using Import = ImportArgs;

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

}  // namespace kelvane::cli
