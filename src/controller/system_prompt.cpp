/*
 * Builds the two things that describe a scope in a model request: the system message's text and
 * the request's metadata. `system_message` grows one string from a fixed head, fixed rules and
 * optional paragraphs; `request_metadata` fills a record from the reasoning mode, trace and
 * handles. Both only read their arguments and keep no state. They must be given the same trace, or
 * the depth told to the model differs from the one in the metadata.
 */
#include "controller/system_prompt.hpp"

#include <fmt/core.h>

#include <string_view>

#include "enums/enum_names.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace kelvane::controller {

namespace {

// Here as in the later paragraphs the text opens with "\n", so pieces are appended without a
// separator. Adjacent literals are joined as they stand: the space at the end of a split line is
// part of the sentence, and losing it would run two words together.
constexpr std::string_view kToolRules =
    "\nUse the provided tools for inspection and edits."
    "\nDo not describe tool schemas, do not emit XML or pseudo-XML tags such as <tool_name> or "
    "<tool_protocol>, "
    "do not emit bracketed tool markers such as [tool] or [tool_call:...], and do not wrap tool intents in "
    "markdown fences."
    "\nWhen you need a tool, emit a real function tool call with valid JSON arguments instead of writing the "
    "call "
    "out as text."
    "\nThe shell already starts in the workspace root. Prefer relative paths, do not cd outside the "
    "workspace, and "
    "do not inspect unrelated directories."
    "\nPrefer apply_patch for existing files and write_file for complete new files."
    "\nPrefer read_file for source inspection instead of shelling out to cat."
    "\nUse bash mainly for build, test, verification, and project scaffolding. Prefer file tools for source "
    "edits "
    "instead of large shell heredocs."
    "\nNever attempt destructive shell commands."
    "\nIf a build or verification command shows the program is wrong, edit the relevant source files before "
    "re-running the same verification."
    "\nOnce the requested edits, tests, and CLI checks have succeeded, stop and summarize instead of "
    "re-running "
    "the same verification."
    "\nDo not repeat an identical successful verification command unless the workspace changed or the "
    "previous "
    "output was incomplete.";

std::string_view interaction_paragraph(config::InteractionMode mode) {
  switch (mode) {
    case config::InteractionMode::Plan:
      return "\nPlan mode is active. Do not modify files or run mutating shell commands. Inspect the "
             "workspace and "
             "produce a concise implementation plan.";
    case config::InteractionMode::Apply:
      return "\nApply mode is active. Use tools to make requested workspace changes, verify them, and "
             "summarize "
             "what changed.";
    case config::InteractionMode::Review:
      return "\nReview mode is active. Do not modify files. Prioritize concrete findings with file and line "
             "references, then summarize residual risk.";
  }
  // Reached only by a value that matches none of the cases; appending the empty view then adds
  // nothing to the message.
  return {};
}

// Presence is tested first because dereferencing an empty optional is undefined. A true result is
// also what allows `system_message` to dereference the block it checked.
bool has_visible_text(const std::optional<std::string>& block) {
  return block && !text::trim(*block).empty();
}

}  // namespace

vesk_core::models::ChatMessage system_message(
    const std::filesystem::path& workspace, config::ReasoningMode reasoning_mode,
    config::InteractionMode interaction_mode, const session::ExecutionTrace& trace,
    session::RecursiveCallMode scope_mode, std::span<const std::string> handle_ids,
    const std::optional<std::string>& repo_summary, const std::optional<std::string>& memory,
    const std::optional<std::string>& skill_context) {
  std::string out;
  // A trace without a depth is shown as depth 0, the same reading as in `request_metadata`.
  out += fmt::format(
      "You are Kelvane, a coding assistant operating inside a local workspace.\nWorkspace: {}"
      "\nRecursive depth: {}\nScope mode: {}\nInteraction mode: {}",
      workspace.string(), static_cast<unsigned>(trace.recursive_depth.value_or(0)),
      session::display_name(scope_mode), enums::to_string(interaction_mode));
  out += kToolRules;
  out += interaction_paragraph(interaction_mode);
  // The test is for "not standard", so a reasoning mode added later gets this paragraph unless the
  // condition changes.
  if (reasoning_mode != config::ReasoningMode::Standard) {
    out +=
        "\nWhen recursive tools are available, create typed context handles before spawning child calls. Use "
        "recursive_call for narrowed subtasks over selected handles, and keep child outputs compact.";
  }
  // With ids "a" and "b" the first line ends in "a, b". Without this check, a scope that has no
  // handles would be told it was launched with selected ones, followed by an empty list.
  if (!handle_ids.empty()) {
    out += fmt::format(
        "\nThis scope was launched with selected context handles: {}"
        "\nAvoid re-reading unrelated repo state unless the current handles are insufficient.",
        text::join(handle_ids, ", "));
  }
  if (has_visible_text(repo_summary)) out += fmt::format("\nRepo profile:\n{}", *repo_summary);
  if (has_visible_text(memory)) {
    out += fmt::format(
        "\nSaved memory snapshot:\n{}\nTreat this as durable user-approved context. If you learn a "
        "durable preference or reusable fact, call suggest_memory instead of saving it directly.",
        *memory);
  }
  if (has_visible_text(skill_context)) {
    out += fmt::format(
        "\nCurrent-turn skill context:\n{}\nUse this skill only for the current turn unless the user asks "
        "to save or invoke it again.",
        *skill_context);
  }
  // Scope mode and interaction mode are separate arguments, so an analysis scope gets this line
  // whichever interaction paragraph was chosen above.
  if (scope_mode == session::RecursiveCallMode::Analysis) {
    out += "\nThis is an analysis scope. Focus on read-only exploration and concise answers.";
  }
  return vesk_core::models::ChatMessage{.role = vesk_core::models::ChatRole::System,
                                        .content = std::move(out),
                                        .tool_calls = {},
                                        .tool_call_id = {}};
}

protocol::RequestMetadata request_metadata(config::ReasoningMode reasoning_mode,
                                           const session::ExecutionTrace& trace,
                                           std::span<const std::string> handle_ids) {
  const std::uint8_t depth = trace.recursive_depth.value_or(0);
  protocol::RequestMetadata metadata;
  metadata.prefer_local = true;
  metadata.endpoint_name = "kelvane";
  metadata.request_type = "agent_tool_invocation";
  // Depth 0, also when absent, is the root turn; 1 or more is recursive. The family and
  // `recursive_depth` come from the same local, so they cannot disagree.
  metadata.kelvane_request_type =
      depth > 0 ? protocol::TaskFamily::RecursiveAgentTurn : protocol::TaskFamily::RootAgentTurn;
  metadata.kelvane_reasoning_mode = std::string(enums::to_string(reasoning_mode));
  metadata.recursive_depth = depth;
  metadata.parent_recursive_call_id = trace.parent_recursive_call_id;
  // `emplace` builds the list inside the optional field; with no handles the field stays unset
  // instead of holding an empty list.
  if (!handle_ids.empty()) metadata.context_handle_ids.emplace(handle_ids.begin(), handle_ids.end());
  return metadata;
}

}  // namespace kelvane::controller
