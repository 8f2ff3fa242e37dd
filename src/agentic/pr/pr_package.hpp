#pragma once
// Pull-request packages: a local, reviewable summary of the changes in a
// workspace, written as "PR_PACKAGE.md" in a directory of its own under
// <agentic directory>/pr-packages/<package id>/, and recorded as a
// "pr_package" artifact. On request, and only when the trust report is
// green without risk reasons, the changed files are also committed on a new
// branch "kelvane/<32 hex digits>" of the workspace's repository.
//
// A commit is refused (no git command that changes anything runs) while
// the user has changes staged in the index: `git commit` would take them
// into the package's commit.
//
// Everything runs on the calling thread; git children run one after
// another, without a time limit, with standard input from /dev/null and
// terminal prompts off.
//
// Uses: the state database, the process runner, the trust report and the
// run report records.

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentic/trust/trust_report.hpp"
#include "config/runtime_config.hpp"
#include "json/record.hpp"
#include "json/timestamp_codec.hpp"
#include "state/local_state.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {

struct PrPackage {
  /// "prpkg_" and 32 hex digits.
  std::string id;
  /// The workspace directory's last component, or "Kelvane changes".
  std::string title;
  /// The package's "PR_PACKAGE.md".
  std::filesystem::path path;
  /// "<n> changed file(s), trust <score>".
  std::string summary;
  /// Relative to the workspace.
  std::vector<std::string> changed_files;
  /// "Verification passed" or "No passing verification recorded".
  std::string verification_summary;
  std::string trust_score;
  /// "Implement " and the title with A to Z lowered.
  std::string commit_message;
  bool committed = false;
  time::Timestamp created_at{};

  bool operator==(const PrPackage&) const = default;

  static constexpr std::string_view json_name = "PrPackage";
  static constexpr auto json_fields() {
    using R = PrPackage;
    return json::field_list(
        json::field("id", &R::id), json::field("title", &R::title), json::field("path", &R::path),
        json::field("summary", &R::summary), json::field("changed_files", &R::changed_files),
        json::field("verification_summary", &R::verification_summary),
        json::field("trust_score", &R::trust_score), json::field("commit_message", &R::commit_message),
        json::field("committed", &R::committed),
        json::field("created_at", &R::created_at, json::TimestampCodec{}));
  }
};

inline constexpr std::string_view kPrPackageFileName = "PR_PACKAGE.md";

/// The text of "PR_PACKAGE.md": title, fixed summary sentence, the changed
/// files ("- none recorded" without any), verification, trust score and the
/// commit message between backquotes, every line ended by a line feed.
std::string render_pr_package_markdown(std::string_view title, const std::vector<std::string>& changed_files,
                                       std::string_view verification_summary, std::string_view trust_score,
                                       std::string_view commit_message);

/// The changed files of every workstream of the newest "run_report"
/// artifact, whatever its scope, sorted without repeats; empty without one
/// or when its payload does not read as a run report. Throws the database's
/// errors.
std::vector<std::string> latest_changed_files_from_artifacts(const state::LocalState& state);

/// Commits `changed_files` in `cwd` on a new branch "kelvane/<hex>" with
/// `message`. False, without an error, when `cwd` is in no git work tree,
/// there is no file, the index already holds staged changes, or checkout,
/// add or commit exits non-zero (the workspace then stays on the new
/// branch). Throws when git cannot be started or waited for.
bool try_commit_package(const std::filesystem::path& cwd, std::string_view message,
                        const std::vector<std::string>& changed_files);

/// Writes and records the package of `cwd` (see above). The changed files
/// are the trust report's, or when it names none those of the newest run
/// report. Commits only when `commit` is asked for, the score is "green",
/// there is no risk reason and there are changed files. Throws "create
/// <dir>" and "write <file>" over the system error, the database's errors
/// and the errors of `try_commit_package`; what was written before stays.
PrPackage create_pr_package(const std::filesystem::path& cwd, const config::RuntimeConfig& config,
                            const TrustReport& trust, bool commit);

}  // namespace kelvane::agentic
