#pragma once
// The argument records of the subcommands that hold no choice of their own
// (no nested subcommand): what their handlers take. Apart from the table of
// all subcommands (commands.hpp), so that a handler's file compiles only
// the records it uses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::cli {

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

struct PruneArgs {
  std::uint64_t older_than_days = 30;
  bool dry_run = false;
};

struct SessionsArgs {
  bool remote = false;
};

struct ModelsArgs {};
struct StatusArgs {};

struct ResumeArgs {
  std::string session_id;
  std::optional<std::filesystem::path> cwd;
  std::vector<PathMap> path_map;
};

struct ExportArgs {
  std::optional<std::filesystem::path> output;
};

struct TranscriptArgs {
  std::string session;
  std::optional<std::filesystem::path> output;
};

struct ImportArgs {
  std::filesystem::path input;
};

/// `run`: the first alternative of `Commands::Value`, declared outside it as
/// `PrPackageArgs` is.
struct RunArgs {
  bool detach = false;
  bool agentic = false;
  std::vector<PathMap> path_map;
  std::string prompt;
};

/// `pr package`. The first alternative of a variant is declared outside the
/// record that holds the variant: inside it, g++ cannot tell yet that a struct
/// with member initialisers is default-constructible, and initialising the
/// variant in place instead costs each file that includes this one.
struct PrPackageArgs {
  bool commit = false;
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

}  // namespace kelvane::cli
