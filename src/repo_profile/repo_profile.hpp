#pragma once
// What the system has learned about one repository (`RepoProfile`) and the
// commands that verify work in it (`WorkflowCommand`), with their JSON text
// form, which is also the profile file's format:
//
//   {
//     "version": 1,
//     "repo_root": "/work/shop",
//     ...
//     "workflow_commands": [
//       {
//         "name": "test",
//         ...
//       }
//     ],
//     ...
//     "updated_at": "2025-03-01T09:30:00Z"
//   }
//
// Pretty JSON, keys in declaration order, every key always written, no line
// break after the final brace. Reading requires all twelve profile keys and
// every command key but "user_approved" (missing: false); unknown keys are
// skipped and not kept. Learning, storing and loading profiles live in
// profile_store.hpp.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "session/record/verification_run.hpp"
#include "time/timestamp.hpp"

namespace kelvane::repo_profile {

/// One command of a repository's workflow.
struct WorkflowCommand {
  /// The manifest's own name for it (script or make target) or a fixed name.
  std::string name;
  /// The shell command line.
  std::string command;
  /// Relative to the repository root; "." for detected commands.
  std::string working_dir = ".";
  /// The manifest it came from, "python manifest", or "cli"; for a command
  /// that came in with an imported profile, `kImportedSource` before that.
  std::string source;
  std::uint8_t confidence = 0;
  WorkflowCategory category = WorkflowCategory::Test;
  bool user_approved = false;

  // Made once, in the source file, rather than in every file that holds a
  // profile.
  WorkflowCommand();
  WorkflowCommand(const WorkflowCommand&);
  WorkflowCommand(WorkflowCommand&&) noexcept;
  WorkflowCommand& operator=(const WorkflowCommand&);
  WorkflowCommand& operator=(WorkflowCommand&&) noexcept;
  ~WorkflowCommand();

  bool operator==(const WorkflowCommand&) const;
};

struct RepoProfile {
  std::uint32_t version = 1;
  /// The canonical repository root.
  std::filesystem::path repo_root;
  /// `profile_id_for_root(repo_root)`.
  std::string repo_id;
  /// The languages joined by "+", or "generic".
  std::string project_kind;
  std::vector<std::string> languages;
  std::vector<std::string> manifests;
  std::vector<WorkflowCommand> workflow_commands;
  std::vector<std::string> conventions_files;
  std::vector<std::string> generated_paths;
  std::vector<std::string> ignored_paths;
  time::Timestamp created_at{};
  time::Timestamp updated_at{};

  RepoProfile();
  RepoProfile(const RepoProfile&);
  RepoProfile(RepoProfile&&) noexcept;
  RepoProfile& operator=(const RepoProfile&);
  RepoProfile& operator=(RepoProfile&&) noexcept;
  ~RepoProfile();

  bool operator==(const RepoProfile&) const;
};

/// What the `source` of a command brought in by an import begins with
/// ("imported: Makefile").
inline constexpr std::string_view kImportedSource = "imported";

/// `source` marked as brought in by an import (unchanged when it already is).
std::string imported_source(std::string_view source);

/// A command that came in with an imported profile and that the user has not
/// approved here: only a suggestion, never run on its own.
bool is_imported_suggestion(const WorkflowCommand& command);

/// A command as detection builds it: working directory "." and not
/// approved by the user.
WorkflowCommand workflow(std::string name, std::string command, std::string source, std::uint8_t confidence,
                         WorkflowCategory category);

/// The pretty JSON text of a profile (the profile file's contents). Throws
/// "path contains invalid UTF-8 characters" for a root that is not UTF-8.
std::string to_pretty_json(const RepoProfile& profile);

/// Reads a profile from JSON text. Throws `json::ReadError` with the
/// reader's message and position.
RepoProfile read_repo_profile(std::string_view text);

}  // namespace kelvane::repo_profile
