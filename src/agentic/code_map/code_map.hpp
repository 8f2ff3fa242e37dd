#pragma once
// The code map: a quick, static survey of the repository around a working
// directory. It takes the repository profile (learning one when none is
// stored), lists up to 500 files met by the ignore-aware walk, finds up to
// 500 symbol definitions by one line pattern in the first 2000 lines of the
// source files among them, collects the context handles that earlier
// sessions in the same directory saved, and says which language servers are
// installed. No language server is started and nothing is parsed.
//
// `build_code_map` stores each map as a "code_map" artifact in the state
// database and returns it. Everything here runs on the calling thread; the
// walk, the file reads, the `which` probes and the database work block.
//
// Uses: the walk, repository profiles, the state database, the process
// runner, and the records of agentic/code_map/code_map_report.hpp.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentic/code_map/code_map_report.hpp"
#include "config/modes.hpp"
#include "config/runtime_config.hpp"

namespace kelvane::agentic {

/// Most files a map lists; the walk stops once it has met this many.
inline constexpr std::size_t kCodeMapMaxFiles = 500;
/// Most symbols a map holds; scanning stops once it has found this many.
inline constexpr std::size_t kCodeMapMaxSymbols = 500;
/// Lines matched from the start of each source file.
inline constexpr std::size_t kCodeMapLinesScanned = 2000;
/// Entries of one session's contexts directory looked at.
inline constexpr std::size_t kContextEntriesPerSession = 20;

/// The symbol pattern, matched one line at a time with the usual meaning of
/// a regular expression in its default mode (`\s` is any Unicode white
/// space, the bracket classes ASCII, the leftmost match counts). Group 2 is
/// the kind, group 3 the name. `match_symbol_line` implements it by hand:
/// no keyword is a prefix of another, so it needs no backtracking.
inline constexpr std::string_view kSymbolPattern =
    R"(^\s*(pub\s+)?(fn|struct|enum|trait|impl|class|def|function|const|let|type)\s+([A-Za-z_][A-Za-z0-9_]*))";

struct SymbolMatch {
  /// The keyword as written.
  std::string_view kind;
  /// The identifier after it.
  std::string_view name;

  bool operator==(const SymbolMatch&) const = default;
};

/// The symbol that `kSymbolPattern` finds in `line` (without its line
/// terminator), if any.
std::optional<SymbolMatch> match_symbol_line(std::string_view line);

/// True when the file's extension (what follows the last dot of its name; a
/// name whose only dot is its first character has none) is exactly one of
/// "rs", "ts", "tsx", "js", "jsx", "py" or "go".
bool is_symbol_source(const std::filesystem::path& path);

/// What the walk of one root yields.
struct RepositorySample {
  /// Display paths (relative to the root) of the files met, sorted by byte.
  std::vector<std::string> files;
  /// Symbols in the order found.
  std::vector<SymbolSummary> symbols;
};

/// Walks `root` and samples its files and symbols as a code map does:
/// hidden entries included; ".gitignore", git's exclude file and the global
/// excludes file honoured inside a git repository only, ".ignore" files
/// everywhere, ignore files above the root too; links not followed; nothing
/// below a generated directory (agentic workspace rules) is listed. Files
/// that cannot be read, are not regular or are not UTF-8 give no symbols.
/// Never fails.
RepositorySample sample_repository(const std::filesystem::path& root);

/// The ids of the context handles saved by sessions whose "session.json"
/// mentions `cwd` (as a plain substring of its text), at most the first 20
/// readable entries of each such session's "contexts" directory, sorted
/// and without repeats. Empty without a sessions directory. Throws when
/// the sessions directory, an entry of it, or a matching session's
/// contexts directory cannot be listed.
std::vector<std::string> latest_context_handles(const std::filesystem::path& sessions_dir,
                                                const std::filesystem::path& cwd);

/// "off"; or for "auto", "auto: available " and the installed servers among
/// rust-analyzer, typescript-language-server, pyright-langserver and gopls
/// (probed in that order with `which`), joined by ", "; or
/// "auto: static map only" when none is installed.
std::string lsp_status(config::LspIndexing mode);

/// Builds the code map of `cwd` with `config`'s per-user paths and LSP
/// setting, records it as a "code_map" artifact titled "Code map" scoped to
/// `cwd` without its leading "/", and returns it. The walk starts at the
/// repository root of the profile, or at `cwd` without a profile. Errors of
/// the context-handle listing, of the state database and of a root that is
/// not UTF-8 are thrown as they come; nothing is stored then.
CodeMapReport build_code_map(const config::RuntimeConfig& config, const std::filesystem::path& cwd);

}  // namespace kelvane::agentic
