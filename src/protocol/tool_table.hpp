#pragma once
// The tool table: every tool the model may call, described once. Each row
// says what the tool is (its kind and where it runs), which of its
// arguments and result details name the paths it changes, which gates it
// passes (read-only groups, the interaction mode, approval in each safety
// mode), how a front end labels it and under which other names a
// malformed answer may call it. The executor, the schemas, the
// controller's gates and bookkeeping, the approval texts, the trust report,
// the turn summary, stream repair, the transcript and the event index all
// read their answers here instead of keeping lists of names.
//
// The rows come in the order the model is offered the tools: the base
// group, then the write group, then the reasoning group. A tool's schema
// (tools/tool_definitions.cpp) and its body (tools/tool_executor.cpp, or the
// controller's own handler for `ToolKind::Own`) are the only other places
// that name it.
//
// Constant data; every function is pure.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "config/modes.hpp"

namespace kelvane::protocol {

/// What a tool does to the workspace.
enum class ToolKind {
  Read,   ///< reads workspace state, changes nothing
  Write,  ///< changes files or directories of the workspace
  Shell,  ///< runs a shell command
  Own,    ///< carried out by the controller itself, not by the tool executor
};

/// Which group of the offered tools a tool belongs to.
enum class ToolGroup {
  Base,       ///< always offered
  Write,      ///< offered when the scope may write
  Reasoning,  ///< offered when recursive reasoning is on
};

/// Where the tool executor runs a tool's body.
enum class ToolRuns {
  BlockingPool,   ///< on the blocking pool under the file-tool time limit
  CallingThread,  ///< on the calling thread, stopping its child on request
  Controller,     ///< not by the executor: `ToolKind::Own`
};

/// Whether the interaction modes "plan" and "review" let a tool run.
enum class OutsideApply {
  Allowed,
  Refused,
  /// Allowed unless its "kind" is "command_output" (it would run a command).
  UnlessCommandOutput,
};

/// When a call must be approved in one safety mode.
enum class ApprovalRule {
  Never,
  Always,
  /// When its "command" is a text the shell classifier calls risky.
  RiskyCommand,
  /// When its "kind" is "command_output" and its "command" is risky.
  RiskyHandleCommand,
};

/// The risk label the approval dialog gives a call.
enum class RiskLabel {
  ReadOnly,        ///< "read-only"
  WritesFiles,     ///< "writes files"
  Shell,           ///< "runs shell" or "risky shell", by the command
  RecursiveChild,  ///< "recursive child"
};

/// How the transcript's detail view renders a tool's result details.
enum class ResultView {
  Details,        ///< as they are
  ListedPaths,    ///< the listing of "list_files"
  SearchMatches,  ///< the matches of "search"
  CommandRun,     ///< a command's status and output
};

/// The controller's own tools, each with its handler.
enum class OwnTool {
  None,
  SuggestMemory,
  SearchSessions,
  SuggestSkill,
  CreateContextHandle,
  ListContextHandles,
  RecursiveCall,
};

/// Other names a recovered call may give one argument.
struct ArgumentAliases {
  std::string_view field;
  /// Looked for after `field` itself, in order; empty ones are unused.
  std::array<std::string_view, 2> aliases{};
};

/// Where the array form of a tool's arguments holds its command, patch or
/// content, and that field's name.
struct PositionalText {
  std::size_t index = 0;
  std::string_view field;
};

/// One row of the tool table.
struct ToolSpec {
  std::string_view name;
  ToolKind kind = ToolKind::Read;
  ToolGroup group = ToolGroup::Base;
  ToolRuns runs = ToolRuns::BlockingPool;

  // --- Paths --------------------------------------------------------------
  /// The arguments naming the paths a call asks to change, the main one
  /// first (a rename's "from", then its "to").
  std::array<std::string_view, 2> changed_path_arguments{};
  /// The argument holding a list of objects, each naming a changed path by
  /// its "path" member (and its patch by `patch_argument`).
  std::string_view changed_path_list{};
  /// The members of a result's details naming the paths the tool changed.
  std::array<std::string_view, 2> changed_path_details{};
  /// The member of a result's details listing the paths it changed.
  std::string_view changed_path_details_list{};
  /// What it changes are files; false for a tool that makes directories,
  /// which the trust report's changed files leave out.
  bool changes_files = false;
  /// The argument naming the path a reading call inspects, for the trust
  /// report's inspected files.
  std::string_view inspected_path_argument{};
  /// A successful call counts as having inspected the workspace, and a
  /// repeat of it within a run is refused as a duplicate.
  bool inspects_workspace = false;
  /// The argument holding a unified diff the transcript shows as a patch.
  std::string_view patch_argument{};
  /// The member of a result's details holding a diff the transcript shows.
  std::string_view result_diff_detail{};

  // --- Gates --------------------------------------------------------------
  /// May run beside other such calls in one concurrent read-only group.
  bool read_only_group = false;
  OutsideApply outside_apply = OutsideApply::Allowed;
  ApprovalRule guarded = ApprovalRule::Never;
  ApprovalRule autonomous = ApprovalRule::Never;

  // --- Labels -------------------------------------------------------------
  RiskLabel risk = RiskLabel::ReadOnly;
  /// The approval dialog's sentence on what the call may do; empty for the
  /// general one.
  std::string_view impact{};
  std::optional<PositionalText> positional_text{};
  /// The heading of its result details in the transcript's detail view.
  std::string_view result_label = "Tool details";
  ResultView result_view = ResultView::Details;
  /// Its results go into the session search index. A session search's own
  /// answer does not: each would hold all the earlier ones.
  bool result_indexed = true;
  OwnTool own = OwnTool::None;

  // --- Recovery -----------------------------------------------------------
  /// Other tag names that stand for it in a tool call written as text.
  std::array<std::string_view, 2> tag_aliases{};
  std::array<ArgumentAliases, 2> argument_aliases{};
  /// Stream repair's preference when moving a call that misses a required
  /// argument to another tool: added when it is the candidate.
  int repair_bonus = 0;
  /// Added to the score a candidate must beat when it is the call's own.
  int repair_own_bonus = 0;
};

inline constexpr std::string_view kReadsWorkspace = "Reads workspace state without changing files.";
inline constexpr std::string_view kChangesFiles = "Changes files in the current workspace.";
inline constexpr ArgumentAliases kPathAliases{"path", {"file_path", "filepath"}};

// clang-format off
inline constexpr std::array<ToolSpec, 18> kToolTable{{
    // The base group.
    {.name = "read_file", .inspected_path_argument = "path", .inspects_workspace = true,
     .read_only_group = true, .impact = kReadsWorkspace,
     .tag_aliases = {"read"}, .argument_aliases = {kPathAliases}, .repair_bonus = 4},
    {.name = "list_files", .inspects_workspace = true, .read_only_group = true, .impact = kReadsWorkspace,
     .result_label = "Listed paths", .result_view = ResultView::ListedPaths,
     .tag_aliases = {"glob", "ls"}, .argument_aliases = {kPathAliases}, .repair_bonus = 2},
    {.name = "search", .inspects_workspace = true, .read_only_group = true, .impact = kReadsWorkspace,
     .result_label = "Search matches", .result_view = ResultView::SearchMatches,
     .tag_aliases = {"grep"},
     .argument_aliases = {ArgumentAliases{"pattern", {"query"}}, kPathAliases}, .repair_bonus = 3},
    {.name = "git_status", .runs = ToolRuns::CallingThread, .read_only_group = true,
     .impact = kReadsWorkspace, .result_label = "Command output", .repair_bonus = 1},
    {.name = "git_diff", .runs = ToolRuns::CallingThread, .inspected_path_argument = "path",
     .result_diff_detail = "stdout", .read_only_group = true, .impact = kReadsWorkspace,
     .result_label = "Command output",
     .tag_aliases = {"diff"}, .argument_aliases = {kPathAliases}, .repair_bonus = 2},
    {.name = "suggest_memory", .kind = ToolKind::Own, .runs = ToolRuns::Controller,
     .own = OwnTool::SuggestMemory},
    {.name = "search_sessions", .kind = ToolKind::Own, .runs = ToolRuns::Controller,
     .result_indexed = false, .own = OwnTool::SearchSessions},
    {.name = "suggest_skill", .kind = ToolKind::Own, .runs = ToolRuns::Controller,
     .own = OwnTool::SuggestSkill},

    // The write group.
    {.name = "write_file", .kind = ToolKind::Write, .group = ToolGroup::Write,
     .changed_path_arguments = {"path"}, .changed_path_details = {"path"}, .changes_files = true,
     .outside_apply = OutsideApply::Refused, .guarded = ApprovalRule::Always,
     .risk = RiskLabel::WritesFiles, .impact = kChangesFiles, .positional_text = PositionalText{1, "content"},
     .tag_aliases = {"write"}, .argument_aliases = {kPathAliases}, .repair_bonus = 4},
    {.name = "apply_patch", .kind = ToolKind::Write, .group = ToolGroup::Write,
     .changed_path_arguments = {"path"}, .changed_path_details = {"path"}, .changes_files = true,
     .patch_argument = "patch",
     .outside_apply = OutsideApply::Refused, .guarded = ApprovalRule::Always,
     .risk = RiskLabel::WritesFiles, .impact = kChangesFiles, .positional_text = PositionalText{1, "patch"},
     .tag_aliases = {"edit"},
     .argument_aliases = {kPathAliases, ArgumentAliases{"patch", {"diff"}}}, .repair_bonus = 4},
    {.name = "apply_multi_patch", .kind = ToolKind::Write, .group = ToolGroup::Write,
     .changed_path_list = "patches", .changed_path_details_list = "paths", .changes_files = true,
     .patch_argument = "patch",
     .outside_apply = OutsideApply::Refused, .guarded = ApprovalRule::Always,
     .risk = RiskLabel::WritesFiles, .impact = kChangesFiles},
    {.name = "delete_file", .kind = ToolKind::Write, .group = ToolGroup::Write,
     .changed_path_arguments = {"path"}, .changed_path_details = {"path"}, .changes_files = true,
     .outside_apply = OutsideApply::Refused, .guarded = ApprovalRule::Always,
     .risk = RiskLabel::WritesFiles, .impact = kChangesFiles},
    {.name = "rename_file", .kind = ToolKind::Write, .group = ToolGroup::Write,
     .changed_path_arguments = {"from", "to"}, .changed_path_details = {"from", "to"}, .changes_files = true,
     .outside_apply = OutsideApply::Refused, .guarded = ApprovalRule::Always,
     .risk = RiskLabel::WritesFiles, .impact = kChangesFiles},
    {.name = "create_dir", .kind = ToolKind::Write, .group = ToolGroup::Write,
     .changed_path_arguments = {"path"}, .changed_path_details = {"path"},
     .outside_apply = OutsideApply::Refused, .guarded = ApprovalRule::Always,
     .risk = RiskLabel::WritesFiles, .impact = kChangesFiles},
    {.name = "bash", .kind = ToolKind::Shell, .group = ToolGroup::Write, .runs = ToolRuns::CallingThread,
     .outside_apply = OutsideApply::Refused, .guarded = ApprovalRule::Always,
     .autonomous = ApprovalRule::RiskyCommand, .risk = RiskLabel::Shell,
     .impact = "Runs a shell command in the workspace. It may inspect or modify project files.",
     .positional_text = PositionalText{0, "command"}, .result_label = "Command output",
     .result_view = ResultView::CommandRun,
     .argument_aliases = {ArgumentAliases{"command", {"cmd"}}}, .repair_bonus = -10, .repair_own_bonus = 3},

    // The reasoning group.
    {.name = "create_context_handle", .kind = ToolKind::Own, .group = ToolGroup::Reasoning,
     .runs = ToolRuns::Controller, .outside_apply = OutsideApply::UnlessCommandOutput,
     .autonomous = ApprovalRule::RiskyHandleCommand,
     .impact = "Creates a reusable context handle from existing repo state.",
     .own = OwnTool::CreateContextHandle},
    {.name = "list_context_handles", .kind = ToolKind::Own, .group = ToolGroup::Reasoning,
     .runs = ToolRuns::Controller, .own = OwnTool::ListContextHandles},
    {.name = "recursive_call", .kind = ToolKind::Own, .group = ToolGroup::Reasoning,
     .runs = ToolRuns::Controller, .risk = RiskLabel::RecursiveChild,
     .impact = "Starts a recursive child model run over a narrower subtask.", .own = OwnTool::RecursiveCall},
}};
// clang-format on

/// The row of the tool named exactly `name`, or null for a name no tool has.
constexpr const ToolSpec* find_tool(std::string_view name) {
  for (const ToolSpec& tool : kToolTable) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

/// The kind of the tool named `name`; nothing for an unknown name.
constexpr std::optional<ToolKind> tool_kind(std::string_view name) {
  const ToolSpec* tool = find_tool(name);
  return tool ? std::optional<ToolKind>(tool->kind) : std::nullopt;
}

/// The approval rule of `tool` in safety mode `mode`.
constexpr ApprovalRule approval_rule(const ToolSpec& tool, config::SafetyMode mode) {
  return mode == config::SafetyMode::Guarded ? tool.guarded : tool.autonomous;
}

}  // namespace kelvane::protocol
