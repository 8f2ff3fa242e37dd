/*
 * Covers the decision to ask the model for another attempt and the system messages used to do so.
 * One path starts from an error whose outermost text names a malformed tool call or an empty
 * reply; the other starts from a finished reply that pasted source code although the prompt asked
 * for edits. Both yield repair messages, which are then added to the next request in a form that
 * depends on the kind of server. Most tests are tables of inputs and yes-or-no verdicts.
 */
#include "controller/protocol_repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/tool_calls/shell_guards.hpp"

namespace kelvane::controller {
namespace {

TEST(ProtocolRepair, RepairTextsAreTheFixedSystemMessages) {
  const auto general = protocol_repair_message(Error("malformed tool-call output"));
  // Fatal, because the optional is dereferenced from here on.
  ASSERT_TRUE(general.has_value());
  EXPECT_EQ(general->role, vesk_core::models::ChatRole::System);
  EXPECT_EQ(general->tool_calls, std::nullopt);
  EXPECT_EQ(general->tool_call_id, std::nullopt);
  // Size, beginning and end together pin the text without repeating its middle. A wording change
  // there that alters the length has to update this number.
  EXPECT_EQ(general->content.size(), 536u);
  EXPECT_TRUE(general->content.starts_with(
      "Your previous response did not produce a valid assistant message or OpenAI function tool call.\n"
      "Continue from the current workspace state and re-emit the next step as either:\n"));
  EXPECT_TRUE(general->content.ends_with(
      "\nDo not restart already completed work unless the workspace state requires it."));

  const auto source = unapplied_source_repair_message();
  EXPECT_EQ(source.role, vesk_core::models::ChatRole::System);
  EXPECT_EQ(
      source.content,
      "Your previous response pasted source code as assistant text instead of applying it to the workspace.\n"
      "Continue from the current workspace state and use write_file, apply_patch, or bash to make the actual "
      "file changes.\n"
      "After the files and verification steps are complete, summarize briefly.\n"
      "Do not paste raw source code as the final answer unless the user explicitly asked for code in chat.");
  EXPECT_EQ(source.content.size(), 388u);
}

// The last argument of add_repair_messages picks the layout. With false the repairs follow the
// conversation as separate system messages; with true they are folded into the first system
// message, so no system message appears after the user's.
TEST(ProtocolRepair, APlainServerGetsTheRepairTextsInItsLeadingSystemMessage) {
  using vesk_core::models::ChatMessage;
  using vesk_core::models::ChatRole;
  const std::vector<ChatMessage> request{{ChatRole::System, "You are kelvane.", {}, {}},
                                         {ChatRole::User, "fix it", {}, {}}};
  const std::vector<ChatMessage> repairs{*protocol_repair_message(Error("malformed tool-call output")),
                                         unapplied_source_repair_message()};

  // Both layouts start from a copy, as the call edits the list in place and `request` is the
  // reference for each comparison.
  std::vector<ChatMessage> hosted = request;
  add_repair_messages(hosted, repairs, false);
  EXPECT_EQ(hosted, (std::vector<ChatMessage>{request[0], request[1], repairs[0], repairs[1]}));

  std::vector<ChatMessage> plain = request;
  add_repair_messages(plain, repairs, true);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].role, ChatRole::System);
  // A blank line separates the original instructions and each repair, in the order the repairs
  // were given.
  EXPECT_EQ(plain[0].content, "You are kelvane.\n\n" + repairs[0].content + "\n\n" + repairs[1].content);
  EXPECT_EQ(plain[1], request[1]);

  // No repair: the request stays as it is.
  std::vector<ChatMessage> unrepaired = request;
  add_repair_messages(unrepaired, {}, true);
  EXPECT_EQ(unrepaired, request);
}

// Context added to an error becomes its outermost message. A malformed-output error wrapped in
// "stream chat completion" is therefore not repairable, although its cause would match on its own.
TEST(ProtocolRepair, OnlyTheOutermostMessageDecidesIgnoringAsciiCase) {
  struct Case {
    const char* name;
    Error error;
    bool repairable;
  };
  const Case cases[] = {
      {"stream stop inside a marker", Error("stream ended after an incomplete bracketed tool-call prefix"),
       true},
      {"spaced marker text", Error("incomplete bracketed tool call prefix"), true},
      {"ASCII case ignored", Error("Malformed Tool-Call Output in chunk 3"), true},
      {"empty reply", Error(std::string(kEmptyReplyError)), true},
      {"argument parse", Error("could not PARSE TOOL CALL ARGUMENTS: eof"), true},
      {"only a cause names it", Error("malformed tool-call output").context("stream chat completion"), false},
      {"unrelated", Error("connection reset"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocol_repair_message(c.error).has_value(), c.repairable);
  }
}

// `count` is the total including the first line, hence the loop from 1: lines(6, m) is m followed
// by five filler lines. Nothing follows the last line, so there is no trailing newline.
std::string lines(int count, std::string_view marker_line) {
  std::string out(marker_line);
  for (int i = 1; i < count; ++i) out += "\nline";
  return out;
}

// Three things must hold together: the prompt asks for edits, the reply carries no tool calls, and
// the content looks like source.
TEST(ProtocolRepair, PastedSourceIsRepairedOnlyForEditPromptsWithoutToolCalls) {
  struct Case {
    const char* name;
    std::string prompt;
    std::string content;
    bool has_tool_calls;
    bool repair;
  };
  // A leading fence or a leading {"content" object is enough at any length. Unfenced text needs
  // both a code marker and at least six lines: the same "fn main() {" text passes at five lines
  // and is repaired at six. Six lines of prose are left alone, and so is "FN MAIN" at eight lines,
  // because markers keep their case.
  const Case cases[] = {
      {"fenced reply to an edit prompt", "fix the parser", "```rust\nfn x() {}\n```", false, true},
      {"fenced after leading white space", "fix the parser", "\n  ```\ncode", false, true},
      {"fenced reply to a question", "explain this", "```rust\nfn x() {}\n```", false, false},
      {"carries tool calls", "fix the parser", "```rust\nfn main() {}\n```", true, false},
      {"content object of any length", "Update the config", "{\"content\": \"x\"}", false, true},
      {"content key without its quote", "update it", "{content: 1}", false, false},
      {"five unfenced lines with a marker", "implement it", lines(5, "fn main() {"), false, false},
      {"six unfenced lines with a marker", "implement it", lines(6, "fn main() {"), false, true},
      {"six lines of prose", "implement it", lines(6, "Here is the plan"), false, false},
      {"markers are case-sensitive", "implement it", lines(8, "FN MAIN"), false, false},
      {"a marker counted after trimming", "add a test", lines(6, "  impl Foo"), false, true},
      {"blank reply", "fix it", " \n ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_repair_unapplied_source_completion(c.prompt, c.content, c.has_tool_calls), c.repair);
  }
}

// Matching is by substring, not by word, so "prefix the names" counts because it contains "fix".
// The word "add" is narrower: "add tests" counts, while "add" alone and "address the review" do
// not.
TEST(EditRequest, EditWordsAreSubstringsOfTheAsciiLowerCasedPrompt) {
  struct Case {
    const char* prompt;
    bool edits;
  };
  const Case cases[] = {
      {"Please FIX the bug", true},
      {"prefix the names", true},
      {"add tests", true},
      {"address the review", false},
      {"add", false},
      {"verify after edit", true},
      {"explain the design", false},
      {"Create a file", true},
      {"REWRITE it", true},
      {"what does it do?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(prompt_likely_requires_workspace_edits(c.prompt), c.edits);
  }
}

}  // namespace
}  // namespace kelvane::controller
