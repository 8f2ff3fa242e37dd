/*
 * Surveys a repository without parsing it and stores the result as one report. build_code_map
 * settles the root first, from a stored or newly learned profile or else the working directory.
 * One walk below that root yields both the file list and the symbols, source text going line by
 * line through match_symbol_line. Context handles and the language server probe follow. The
 * database is opened last, so an exception from an earlier step leaves no map artifact behind.
 */
#include "agentic/code_map/code_map.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "agentic/workspace/workspace.hpp"
#include "config/secret_variables.hpp"
#include "error/error.hpp"
#include "fs/file_by_fd.hpp"
#include "ids/ids.hpp"
#include "log/best_effort.hpp"
#include "process/process.hpp"
#include "repo_profile/profile_store.hpp"
#include "state/artifact_store.hpp"
#include "state/local_state.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"
#include "walk/walk.hpp"

namespace kelvane::agentic {
namespace {

// Must stay in step with kSymbolPattern. A new keyword that is a prefix of another would break
// match_symbol_line, which gives up at the first keyword the line starts with.
constexpr std::array<std::string_view, 11> kSymbolKeywords = {
    "fn", "struct", "enum", "trait", "impl", "class", "def", "function", "const", "let", "type"};

// Without the dot and compared case-sensitively, so "main.RS" is no source file.
constexpr std::array<std::string_view, 7> kSymbolExtensions = {"rs", "ts", "tsx", "js", "jsx", "py", "go"};

constexpr std::array<std::string_view, 4> kLanguageServers = {"rust-analyzer", "typescript-language-server",
                                                              "pyright-langserver", "gopls"};

/// `is_symbol_source` for a file name.
bool is_symbol_source_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".rs" is refused, while "a.d.ts" is
  // judged by its last part, "ts".
  if (dot == std::string_view::npos || dot == 0) return false;
  return std::find(kSymbolExtensions.begin(), kSymbolExtensions.end(), name.substr(dot + 1)) !=
         kSymbolExtensions.end();
}

/// The index just past the run of Unicode white space at `pos`.
std::size_t skip_symbol_space(std::string_view line, std::size_t pos) {
  while (pos < line.size()) {
    const auto byte = static_cast<unsigned char>(line[pos]);
    if (byte < 0x80) {
      // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
      if (byte == ' ' || (byte >= '\t' && byte <= '\r')) {
        ++pos;
        continue;
      }
      return pos;
    }
    // Decoding advances a copy, so that `pos` still points at the start of the character when it
    // turns out not to be white space.
    std::size_t next = pos;
    const char32_t c = text::decode_one(line, next);
    // An invalid byte decodes to U+FFFD, which is no white space.
    if (!text::is_unicode_whitespace(c)) return pos;
    pos = next;
  }
  return pos;
}

bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

/// `text` as it shows: invalid UTF-8 replaced.
std::string map_text_of(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return text::utf8_lossy(bytes);
}

/// True when `root` lies in a git work tree: it or a directory above it
/// holds ".git". Ignore files of git are honoured only there.
bool map_root_in_git(const std::filesystem::path& root) {
  std::error_code ec;
  // Made absolute so that the climb from a relative root can reach the directories above it.
  std::filesystem::path dir = std::filesystem::absolute(root, ec);
  if (ec) return false;
  while (true) {
    // Any kind of entry counts, because a linked worktree has a ".git" file instead of a
    // directory. An error here reads as absent and the climb goes on.
    if (std::filesystem::exists(dir / ".git", ec)) return true;
    // "/" is its own parent, so without this stop the loop would never end.
    if (!dir.has_relative_path()) return false;
    dir = dir.parent_path();
  }
}

/// Scans the text of one source file for symbols until `symbols` is full.
void scan_symbols(std::string_view content, const std::string& display, std::vector<SymbolSummary>& symbols) {
  std::size_t start = 0;
  // `start` may equal the size: after a final newline one empty line is tried, which matches
  // nothing. Numbers count from 1, as editors show them.
  for (std::uint64_t number = 1; number <= kCodeMapLinesScanned && start <= content.size(); ++number) {
    if (symbols.size() >= kCodeMapMaxSymbols) return;
    const std::size_t end = content.find('\n', start);
    std::string_view line =
        content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto found = match_symbol_line(line)) {
      symbols.push_back(SymbolSummary{.path = display,
                                      .line = number,
                                      .name = std::string(found->name),
                                      .kind = std::string(found->kind)});
    }
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

/// True when the metadata of `path` can be read (it exists and is reachable).
bool map_metadata_readable(const std::filesystem::path& path) {
  // Follows links, so a link whose target is gone counts as unreadable.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

[[noreturn]] void throw_listing_error(const std::filesystem::path& dir, const std::error_code& ec) {
  throw Error(ec.message()).context("read directory " + dir.string());
}

}  // namespace

// Both views in the result point into `line`, so they are valid only as long as its text is. For
// "pub fn run()" the prefix moves `pos` to 4, the kind is "fn" and the name "run". In "const fn
// run()" the first keyword wins, giving kind "const" and name "fn".
std::optional<SymbolMatch> match_symbol_line(std::string_view line) {
  std::size_t pos = skip_symbol_space(line, 0);
  if (line.substr(pos).starts_with("pub")) {
    const std::size_t after = skip_symbol_space(line, pos + 3);
    // "pub" is skipped only when white space follows. In "public" or "pub(crate) fn f" `pos` stays
    // put, and as no keyword starts with "pub" the line gives no symbol.
    if (after > pos + 3) pos = after;
  }
  const std::string_view rest = line.substr(pos);
  for (std::string_view keyword : kSymbolKeywords) {
    if (!rest.starts_with(keyword)) continue;
    // No keyword is a prefix of another: this is the only candidate.
    const std::size_t name_start = skip_symbol_space(line, pos + keyword.size());
    // White space must part keyword and name, so "letter x" is not taken for a "let", and "impl<T>
    // Foo" gives nothing.
    if (name_start == pos + keyword.size() || name_start >= line.size() ||
        !is_ident_start(line[name_start])) {
      return std::nullopt;
    }
    std::size_t name_end = name_start + 1;
    while (name_end < line.size() && is_ident_char(line[name_end])) ++name_end;
    return SymbolMatch{.kind = rest.substr(0, keyword.size()),
                       .name = line.substr(name_start, name_end - name_start)};
  }
  return std::nullopt;
}

bool is_symbol_source(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  return is_symbol_source_name(name.native());
}

RepositorySample sample_repository(const std::filesystem::path& root) {
  RepositorySample sample;
  // Below a generated directory nothing is listed, so there is nothing to
  // walk.
  if (is_large_generated_path(root)) return sample;

  walk::IgnoreSources sources;
  sources.gitignore = map_root_in_git(root);
  walk::Walker walker(root);
  walker.ignore_sources(sources);
  // Pruning a generated directory lists the same files as walking it and
  // skipping each entry below it: every one of them carries its name.
  walker.filter_entry(
      [](const walk::Entry& entry) { return !is_large_generated_path(std::filesystem::path(entry.name)); });

  std::size_t child_start = 0;
  walker.run([&](const walk::Entry& entry) {
    // The root's own entry has to come before those below it, as it sets where relative paths
    // begin. For "/w/repo" that is 8, which turns "/w/repo/src/a.rs" into "src/a.rs"; a root that
    // already ends in "/" needs no extra character.
    if (entry.depth == 0) {
      child_start = entry.path.size() + (entry.path.empty() || entry.path.back() == '/' ? 0 : 1);
      return true;
    }
    if (entry.is_dir()) return true;
    const std::string display = map_text_of(entry.path.substr(child_start));
    // Once the symbols are full, files are still listed but no longer read.
    if (sample.symbols.size() < kCodeMapMaxSymbols && is_symbol_source_name(entry.name)) {
      // Read only when it is a regular file, so a FIFO named like a source
      // file cannot stall the map.
      const std::optional<std::string> content = fs::read_regular_file_at(entry.dir_fd, entry.name.data());
      if (content && text::is_valid_utf8(*content)) scan_symbols(*content, display, sample.symbols);
    }
    sample.files.push_back(display);
    // Returning false ends the walk right after the 500th file. Sorting comes later, so the walk
    // order decides which files a larger repository contributes; symbols keep that order.
    return sample.files.size() < kCodeMapMaxFiles;
  });
  std::sort(sample.files.begin(), sample.files.end());
  return sample;
}

std::vector<std::string> latest_context_handles(const std::filesystem::path& sessions_dir,
                                                const std::filesystem::path& cwd) {
  std::vector<std::string> handles;
  if (!map_metadata_readable(sessions_dir)) return handles;

  // Converted the same way for every session, since the search runs over text and a path may hold
  // invalid UTF-8.
  const std::string needle = text::utf8_lossy(cwd.native());
  std::error_code ec;
  std::filesystem::directory_iterator sessions(sessions_dir, ec);
  if (ec) throw_listing_error(sessions_dir, ec);
  for (; sessions != std::filesystem::directory_iterator(); sessions.increment(ec)) {
    if (ec) throw_listing_error(sessions_dir, ec);
    const std::filesystem::path session_dir = sessions->path();
    const std::filesystem::path metadata = session_dir / "session.json";
    if (!map_metadata_readable(metadata)) continue;
    // A record that cannot be read becomes empty text, which does not contain a non-empty `cwd`,
    // so its session is passed over.
    const std::string text = fs::read_regular_file(metadata).value_or(std::string());
    if (text.find(needle) == std::string::npos) continue;

    const std::filesystem::path contexts = session_dir / "contexts";
    // A session that saved no contexts is skipped quietly; a directory that exists but cannot be
    // opened throws below.
    if (!map_metadata_readable(contexts)) continue;
    std::filesystem::directory_iterator entries(contexts, ec);
    if (ec) throw_listing_error(contexts, ec);
    std::size_t taken = 0;
    for (; taken < kContextEntriesPerSession && entries != std::filesystem::directory_iterator();
         entries.increment(ec)) {
      // A listing that fails part-way ends this session's entries here.
      if (ec) break;
      // Counts entries looked at, not handles kept: a name that is not UTF-8 uses up one of the 20
      // too.
      ++taken;
      // The id is the file name less its last extension, so "abc.json" gives "abc".
      const std::filesystem::path stem = entries->path().stem();
      if (!stem.empty() && text::is_valid_utf8(stem.native())) handles.push_back(stem.native());
    }
  }
  // Sorting must come first, because `unique` drops only neighbouring repeats.
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  return handles;
}

std::string lsp_status(config::LspIndexing mode) {
  if (mode == config::LspIndexing::Off) return "off";
  std::string available;
  for (std::string_view server : kLanguageServers) {
    bool found = false;
    try {
      // Only the exit status matters, so no output is kept. Variables that hold secrets are
      // withheld from the child process.
      const process::Result result =
          process::run(process::Command{.program = "which",
                                        .args = {std::string(server)},
                                        .env_remove = config::secret_variable_names()},
                       process::RunOptions{.max_stdout_bytes = 0, .max_stderr_bytes = 0});
      found = result.success();
    } catch (const Error&) {
      log::best_effort_failed("kelvane::agentic", "look for a language server");
      // A `which` that cannot be started counts as no server.
    }
    if (!found) continue;
    if (!available.empty()) available += ", ";
    available += server;
  }
  if (available.empty()) return "auto: static map only";
  return "auto: available " + available;
}

CodeMapReport build_code_map(const config::RuntimeConfig& config, const std::filesystem::path& cwd) {
  const config::AppPaths& paths = config.paths;
  CodeMapReport report;
  report.generated_at = time::now_utc();

  std::optional<repo_profile::RepoProfile> profile;
  try {
    profile = repo_profile::load_profile(paths, cwd);
  } catch (const Error&) {
    log::best_effort_failed("kelvane::agentic", "load repository profile for code map");
  }
  // Reached both when nothing was stored and when loading failed, so an unreadable profile also
  // leads to learning one.
  if (!profile) {
    try {
      profile = repo_profile::learn_profile(paths, cwd, false);
    } catch (const Error&) {
      log::best_effort_failed("kelvane::agentic", "learn repository profile for code map");
      // The map is still useful without a profile.
    }
  }

  const std::filesystem::path root = profile ? profile->repo_root : cwd;
  RepositorySample sample = sample_repository(root);

  report.id = ids::new_id(ids::prefix::kCodeMap);
  // The report carries the root that was walked, while the handle search and the artifact's scope
  // below use the `cwd` passed in. The two differ when the map is asked for from a subdirectory.
  report.cwd = root;
  if (profile) {
    report.project_kind = profile->project_kind;
    report.languages = profile->languages;
    report.manifests = profile->manifests;
    for (const repo_profile::WorkflowCommand& command : profile->workflow_commands) {
      report.workflow_commands.push_back(command.command);
    }
  } else {
    report.project_kind = "unknown";
  }
  report.files_sampled = std::move(sample.files);
  report.symbols = std::move(sample.symbols);
  // May throw, which is why it runs before anything is recorded.
  report.context_handles = latest_context_handles(paths.sessions_dir, cwd);
  report.lsp_status = lsp_status(config.lsp_indexing);

  const state::LocalState state = state::LocalState::open(paths.state_db_path);
  // Recorded before the return, so a caller that receives a map knows it was stored.
  state.artifacts().record_agentic_artifact("code_map", display_path("/", cwd), "Code map", report);
  return report;
}

}  // namespace kelvane::agentic
