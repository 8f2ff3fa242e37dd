#include "agentic/pr/pr_package.hpp"

#include <algorithm>
#include <optional>

#include "agentic/agentic.hpp"
#include "agentic/run_report.hpp"
#include "agentic/workspace/git_command.hpp"
#include "agentic/workspace/workspace.hpp"
#include "error/error.hpp"
#include "fs/output_file.hpp"
#include "fs/write_file.hpp"
#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"
#include "log/best_effort.hpp"
#include "process/process.hpp"
#include "state/artifact_store.hpp"
#include "text/unicode.hpp"

namespace kelvane::agentic {
namespace {

constexpr std::string_view kDefaultPackageTitle = "Kelvane changes";

std::string package_shown(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

/// The last component of `dir` when it has one that is a name and valid
/// UTF-8 (a trailing "/" or "/." does not count as a component).
std::optional<std::string> package_last_name(const std::filesystem::path& dir) {
  std::optional<std::string> last;
  for (const std::filesystem::path& part : dir) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    last = name;
  }
  if (!last || *last == "/" || *last == ".." || !text::is_valid_utf8(*last)) return std::nullopt;
  return last;
}

/// Runs git with `args` in `cwd` (always through "-C"), its output captured
/// and dropped; true when it exits with 0. Throws when git cannot be
/// started or waited for.
bool package_git(const std::filesystem::path& cwd, std::vector<std::string> args) {
  process::Command command = git_command(cwd, std::move(args));
  // File names are names, never patterns: "*.rs" or ":/" from a tool call
  // must not stage the user's other changes.
  command.env_set.emplace_back("GIT_LITERAL_PATHSPECS", "1");
  return process::run(command, process::RunOptions{.max_stdout_bytes = 4096, .max_stderr_bytes = 4096})
      .success();
}

/// What HEAD is in `cwd`: the full name of its branch ("refs/heads/..."),
/// or the commit it holds when detached; none when neither can be read.
std::optional<std::string> package_head(const std::filesystem::path& cwd) {
  for (std::vector<std::string> args : {std::vector<std::string>{"symbolic-ref", "-q", "HEAD"},
                                        std::vector<std::string>{"rev-parse", "--verify", "-q", "HEAD"}}) {
    const process::Result r =
        process::run(git_command(cwd, std::move(args)),
                     process::RunOptions{.max_stdout_bytes = 4096, .max_stderr_bytes = 4096});
    const std::string out(text::trim(text::utf8_lossy(r.out.bytes)));
    if (r.success() && !out.empty()) return out;
  }
  return std::nullopt;
}

}  // namespace

std::string render_pr_package_markdown(std::string_view title, const std::vector<std::string>& changed_files,
                                       std::string_view verification_summary, std::string_view trust_score,
                                       std::string_view commit_message) {
  std::string out;
  out += "# ";
  out += title;
  out +=
      "\n\n## Summary\nKelvane prepared a local PR package for the current workspace.\n\n## Changed Files\n";
  if (changed_files.empty()) out += "- none recorded\n";
  for (const std::string& file : changed_files) {
    out += "- ";
    out += file;
    out += '\n';
  }
  out += "\n## Verification\n";
  out += verification_summary;
  out += "\n\n## Trust\nScore: ";
  out += trust_score;
  out += "\n\n## Commit Message\n`";
  out += commit_message;
  out += "`\n";
  return out;
}

std::vector<std::string> latest_changed_files_from_artifacts(const state::LocalState& state) {
  const std::optional<state::AgenticArtifactRecord> latest =
      state.artifacts().latest_agentic_artifact(std::string("run_report"));
  if (!latest) return {};
  std::optional<AgenticRunReport> report;
  try {
    report = json::read_record<AgenticRunReport>(json::from_nlohmann(latest->payload));
  } catch (const Error&) {
    log::best_effort_failed("kelvane::agentic", "read latest run report");
    return {};
  }
  std::vector<std::string> files;
  for (const WorkstreamReport& workstream : report->workstreams) {
    for (const ChangedFile& file : workstream.changed_files) files.push_back(file.path);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

bool try_commit_package(const std::filesystem::path& cwd, std::string_view message,
                        const std::vector<std::string>& changed_files) {
  if (!git_root(cwd)) return false;
  if (changed_files.empty()) return false;
  // `git commit` takes the whole index: changes the user staged beforehand
  // would end up in the package's commit. Exit 1 means something is staged;
  // any other failure leaves the index unknown, which is refused as well.
  if (!package_git(cwd, {"diff", "--cached", "--quiet"})) return false;
  const std::optional<std::string> started_on = package_head(cwd);
  const std::string branch = "kelvane/" + ids::new_uuid_hex();
  if (!package_git(cwd, {"checkout", "-b", branch})) return false;
  std::vector<std::string> add = {"add", "--"};
  add.insert(add.end(), changed_files.begin(), changed_files.end());
  // Nothing staged by "add" is nothing to commit.
  if (package_git(cwd, std::move(add)) && !package_git(cwd, {"diff", "--cached", "--quiet"}) &&
      package_git(cwd, {"commit", "-m", std::string(message)})) {
    return true;
  }
  // Nothing was committed: the repository goes back to where it was, on the
  // branch it started on, with nothing staged (as it was) and no new branch.
  // The new branch points at the same commit, so moving HEAD back is all a
  // switch needs.
  if (started_on) {
    const bool detached = !started_on->starts_with("refs/");
    const bool back = detached ? package_git(cwd, {"update-ref", "--no-deref", "HEAD", *started_on})
                               : package_git(cwd, {"symbolic-ref", "HEAD", *started_on});
    if (back) {
      (void)package_git(cwd, {"reset", "-q"});
      (void)package_git(cwd, {"branch", "-D", branch});
    }
  }
  return false;
}

PrPackage create_pr_package(const std::filesystem::path& cwd, const config::RuntimeConfig& config,
                            const TrustReport& trust, bool commit) {
  PrPackage package;
  package.id = ids::new_id(ids::prefix::kPrPackage);
  const std::filesystem::path dir = agentic_root(config) / "pr-packages" / package.id;
  with_context([&] { return "create " + package_shown(dir); }, [&] { fs::create_directories(dir); });

  package.title = package_last_name(cwd).value_or(std::string(kDefaultPackageTitle));
  if (!trust.files_changed.empty()) {
    package.changed_files = trust.files_changed;
  } else {
    package.changed_files =
        latest_changed_files_from_artifacts(state::LocalState::open(config.paths.state_db_path));
  }
  package.verification_summary =
      trust.verification_passed ? "Verification passed" : "No passing verification recorded";
  package.trust_score = trust.score;
  package.commit_message = "Implement " + text::ascii_lower(package.title);

  package.path = dir / kPrPackageFileName;
  const std::string markdown =
      render_pr_package_markdown(package.title, package.changed_files, package.verification_summary,
                                 package.trust_score, package.commit_message);
  with_context([&] { return "write " + package_shown(package.path); },
               [&] { fs::write_file_in_place(package.path, markdown); });

  if (commit && trust.score == "green" && trust.risk_reasons.empty() && !package.changed_files.empty()) {
    package.committed = try_commit_package(cwd, package.commit_message, package.changed_files);
  }
  package.summary =
      std::to_string(package.changed_files.size()) + " changed file(s), trust " + package.trust_score;
  package.created_at = time::now_utc();

  const state::LocalState state = state::LocalState::open(config.paths.state_db_path);
  state.artifacts().record_agentic_artifact("pr_package", display_path("/", cwd), "PR package", package);
  return package;
}

}  // namespace kelvane::agentic
