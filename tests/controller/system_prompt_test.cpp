/*
 * Pins the exact wording of the system message and the exact JSON of the request metadata. The
 * expected text is built from shared pieces: a header with its rules, then paragraphs that each
 * bring their own leading line feed, so they can be joined in the order the message uses.
 * `root_text` gives the message for a root scope and lets a test vary the modes and the optional
 * blocks, while tests of child scopes or unusual traces call `system_message` directly. A change
 * of wording in the prompt has to be made here as well.
 */
#include "controller/system_prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/record.hpp"

namespace kelvane::controller {
namespace {

using config::InteractionMode;
using config::ReasoningMode;
using session::RecursiveCallMode;

// A root trace has neither a call id nor a parent id, which is what makes the metadata report a
// root turn.
const session::ExecutionTrace kPromptRootTrace{"tree_1", std::nullopt, std::nullopt, 0};
// The second field is the call's own id and the third its parent's: the metadata test expects
// "rcall_a" as the parent and depth 2.
const session::ExecutionTrace kPromptChildTrace{"tree_1", "rcall_b", "rcall_a", 2};

// The workspace, depth, scope and interaction mode are written into this text, so it matches only
// a message built with those same values. It ends without a line feed because the next paragraph
// starts with one.
constexpr std::string_view kHeaderAndRules =
    "You are Kelvane, a coding assistant operating inside a local workspace.\n"
    "Workspace: /work/shop\n"
    "Recursive depth: 0\n"
    "Scope mode: Execute\n"
    "Interaction mode: apply\n"
    "Use the provided tools for inspection and edits.\n"
    "Do not describe tool schemas, do not emit XML or pseudo-XML tags such as <tool_name> or "
    "<tool_protocol>, do "
    "not emit bracketed tool markers such as [tool] or [tool_call:...], and do not wrap tool intents in "
    "markdown "
    "fences.\n"
    "When you need a tool, emit a real function tool call with valid JSON arguments instead of writing the "
    "call out "
    "as text.\n"
    "The shell already starts in the workspace root. Prefer relative paths, do not cd outside the workspace, "
    "and do "
    "not inspect unrelated directories.\n"
    "Prefer apply_patch for existing files and write_file for complete new files.\n"
    "Prefer read_file for source inspection instead of shelling out to cat.\n"
    "Use bash mainly for build, test, verification, and project scaffolding. Prefer file tools for source "
    "edits "
    "instead of large shell heredocs.\n"
    "Never attempt destructive shell commands.\n"
    "If a build or verification command shows the program is wrong, edit the relevant source files before "
    "re-running the same verification.\n"
    "Once the requested edits, tests, and CLI checks have succeeded, stop and summarize instead of "
    "re-running the "
    "same verification.\n"
    "Do not repeat an identical successful verification command unless the workspace changed or the previous "
    "output "
    "was incomplete.";

constexpr std::string_view kApplyParagraph =
    "\nApply mode is active. Use tools to make requested workspace changes, verify them, and summarize what "
    "changed.";
constexpr std::string_view kRecursionParagraph =
    "\nWhen recursive tools are available, create typed context handles before spawning child calls. Use "
    "recursive_call for narrowed subtasks over selected handles, and keep child outputs compact.";

// The trace, the Execute scope and the empty handle list are fixed, so two results differ only
// through the arguments given here.
std::string root_text(ReasoningMode reasoning, InteractionMode interaction = InteractionMode::Apply,
                      std::optional<std::string> repo = {}, std::optional<std::string> memory = {},
                      std::optional<std::string> skill = {}) {
  return system_message("/work/shop", reasoning, interaction, kPromptRootTrace, RecursiveCallMode::Execute,
                        {}, repo, memory, skill)
      .content;
}

TEST(SystemMessage, RootScopeReadsHeaderRulesAndModeParagraph) {
  const auto message =
      system_message("/work/shop", ReasoningMode::Standard, InteractionMode::Apply, kPromptRootTrace,
                     RecursiveCallMode::Execute, {}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(message.role, vesk_core::models::ChatRole::System);
  EXPECT_EQ(message.tool_calls, std::nullopt);
  EXPECT_EQ(message.tool_call_id, std::nullopt);
  EXPECT_EQ(message.content, std::string(kHeaderAndRules) + std::string(kApplyParagraph));
  // The eleven rule lines, each with its line feed.
  const auto rules_start = kHeaderAndRules.find("\nUse the provided tools");
  // The search finds the line feed before the first rule, so the count covers eleven line feeds as
  // well as the rule text. Any edit to a rule changes this number.
  EXPECT_EQ(kHeaderAndRules.size() - rules_start, 1259u);
}

TEST(SystemMessage, InteractionModesHaveTheirOwnParagraph) {
  const std::string plan = root_text(ReasoningMode::Standard, InteractionMode::Plan);
  EXPECT_NE(plan.find("\nInteraction mode: plan\n"), std::string::npos);
  // The expected ending starts with the last words of the rules, which proves that the mode
  // paragraph follows them directly and that nothing comes after it.
  EXPECT_TRUE(
      plan.ends_with("was incomplete.\nPlan mode is active. Do not modify files or run mutating shell "
                     "commands. Inspect the workspace and produce a concise implementation plan."));
  const std::string review = root_text(ReasoningMode::Standard, InteractionMode::Review);
  EXPECT_NE(review.find("\nInteraction mode: review\n"), std::string::npos);
  EXPECT_TRUE(
      review.ends_with("was incomplete.\nReview mode is active. Do not modify files. Prioritize concrete "
                       "findings with file and line references, then summarize residual risk."));
}

TEST(SystemMessage, RecursionParagraphOnlyOutsideStandardReasoning) {
  EXPECT_EQ(root_text(ReasoningMode::Standard).find("recursive_call"), std::string::npos);
  // Matching both paragraphs as one ending fixes their order too: the mode paragraph first, the
  // recursion paragraph last.
  EXPECT_TRUE(root_text(ReasoningMode::RlmAuto)
                  .ends_with(std::string(kApplyParagraph) + std::string(kRecursionParagraph)));
  EXPECT_TRUE(root_text(ReasoningMode::RlmForce).ends_with(kRecursionParagraph));
}

TEST(SystemMessage, BlankOptionalBlocksAreLeftOutAndOthersInsertedUntrimmed) {
  const std::string bare = root_text(ReasoningMode::Standard);
  // Spaces, line feeds, tabs, the ideographic space U+3000 and the empty string all count as
  // blank. Such a block loses its heading too, so the text equals the one built with no blocks.
  EXPECT_EQ(root_text(ReasoningMode::Standard, InteractionMode::Apply, " \n\t", "\u3000", ""), bare);
  // The blocks keep their outer whitespace. The profile's own final line feed meets the one that
  // opens the memory heading, which leaves an empty line between them. The order is profile,
  // memory, skill, and the memory and skill blocks each close with a fixed instruction.
  EXPECT_EQ(root_text(ReasoningMode::Standard, InteractionMode::Apply, " kind: rust\n", "  likes tabs ",
                      "\nskill\n"),
            bare + "\nRepo profile:\n kind: rust\n" +
                "\nSaved memory snapshot:\n  likes tabs \nTreat this as durable user-approved context. If "
                "you learn "
                "a durable preference or reusable fact, call suggest_memory instead of saving it directly." +
                "\nCurrent-turn skill context:\n\nskill\n\nUse this skill only for the current turn unless "
                "the user "
                "asks to save or invoke it again.");
}

TEST(SystemMessage, AnalysisChildShowsDepthHandlesAndEndsWithTheAnalysisLine) {
  const std::vector<std::string> handles{"ctx_1", "ctx_2"};
  const std::string text =
      system_message("/w", ReasoningMode::RlmForce, InteractionMode::Review, kPromptChildTrace,
                     RecursiveCallMode::Analysis, handles, std::nullopt, "mem", "sk")
          .content;
  EXPECT_TRUE(text.starts_with(
      "You are Kelvane, a coding assistant operating inside a local workspace.\n"
      "Workspace: /w\nRecursive depth: 2\nScope mode: Analysis\nInteraction mode: review\n"));
  // The handles are joined with a comma and a space and stand between the recursion paragraph and
  // the memory block. Searching for the whole run in one piece checks that nothing slips in
  // between.
  EXPECT_NE(text.find(std::string(kRecursionParagraph) +
                      "\nThis scope was launched with selected context handles: ctx_1, ctx_2"
                      "\nAvoid re-reading unrelated repo state unless the current handles are insufficient."
                      "\nSaved memory snapshot:\nmem\n"),
            std::string::npos);
  // The word "again." closes the skill block, so this also shows that the analysis line comes
  // after the optional blocks.
  EXPECT_TRUE(text.ends_with(
      "again.\nThis is an analysis scope. Focus on read-only exploration and concise answers."));
}

TEST(SystemMessage, ATraceWithoutDepthShowsDepthZero) {
  const session::ExecutionTrace no_depth{"tree_1", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_NE(system_message("/w", ReasoningMode::Standard, InteractionMode::Apply, no_depth,
                           RecursiveCallMode::Execute, {}, std::nullopt, std::nullopt, std::nullopt)
                .content.find("\nRecursive depth: 0\n"),
            std::string::npos);
}

// The result is compared as text, not as parsed JSON, so the order of the keys counts. The call id
// decides between a root and a recursive turn: the last case has a call id but no parent and is
// still recursive. A missing parent or an empty handle list leaves its key out, while a missing
// depth is written as 0.
TEST(RequestMetadata, WrittenInDeclarationOrderWithOptionalFieldsLeftOut) {
  struct Case {
    const char* name;
    ReasoningMode reasoning;
    session::ExecutionTrace trace;
    std::vector<std::string> handles;
    std::string want;
  };
  const Case cases[] = {
      {"root",
       ReasoningMode::RlmAuto,
       kPromptRootTrace,
       {},
       R"({"prefer_local":true,"endpoint_name":"kelvane","request_type":"agent_tool_invocation",)"
       R"("kelvane_request_type":"root_agent_turn","kelvane_reasoning_mode":"rlm_auto","recursive_depth":0})"},
      {"trace without depth",
       ReasoningMode::Standard,
       {"t", std::nullopt, std::nullopt, std::nullopt},
       {},
       R"({"prefer_local":true,"endpoint_name":"kelvane","request_type":"agent_tool_invocation",)"
       R"("kelvane_request_type":"root_agent_turn","kelvane_reasoning_mode":"standard","recursive_depth":0})"},
      {"child with parent and handles",
       ReasoningMode::RlmForce,
       kPromptChildTrace,
       {"ctx_1", "ctx_2"},
       R"({"prefer_local":true,"endpoint_name":"kelvane","request_type":"agent_tool_invocation",)"
       R"("kelvane_request_type":"recursive_agent_turn","kelvane_reasoning_mode":"rlm_force","recursive_depth":2,)"
       R"("parent_recursive_call_id":"rcall_a","context_handle_ids":["ctx_1","ctx_2"]})"},
      {"child of the root names no parent",
       ReasoningMode::RlmAuto,
       {"t", "rcall_a", std::nullopt, 1},
       {},
       R"({"prefer_local":true,"endpoint_name":"kelvane","request_type":"agent_tool_invocation",)"
       R"("kelvane_request_type":"recursive_agent_turn","kelvane_reasoning_mode":"rlm_auto","recursive_depth":1})"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all of them share the one check below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::write_record(request_metadata(c.reasoning, c.trace, c.handles)), c.want);
  }
}

}  // namespace
}  // namespace kelvane::controller
