/*
 * Pins down the Markdown that render_events_markdown() makes of a list of events, character by
 * character, blank lines and rules included. The first test renders each kind of event alone, and
 * the later ones render whole logs to show that blocks are simply joined in log order. Event kinds
 * without a block add nothing, not even a blank line.
 */
#include "session/store/transcript.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_builders.hpp"

namespace kelvane::session {
namespace {

using testing::kEventTime;
using testing::reply_event;

TEST(Transcript, OneBlockPerEventKind) {
  // The keys are given out of order at both levels. nlohmann::json keeps them sorted, so "command"
  // comes before "opts" and "a" before "b" in both the pretty and the compact form.
  const nlohmann::json arguments = {{"opts", {{"b", nlohmann::json::object()}, {"a", {1, 2}}}},
                                    {"command", "ls -la"}};
  // An empty reply still leaves its closing rule, but no heading. The interrupted mark depends on
  // the exact text "interrupted": "stop" and "Interrupted" add nothing. A closing event without a
  // reason gives no text at all.
  const struct {
    const char* name;
    SessionEvent event;
    std::string markdown;
  } cases[] = {
      {"user message", SessionEvent::UserMessage{kEventTime, "fix the parser", {}},
       "## User\n\nfix the parser\n\n---\n\n"},
      {"reply", reply_event("Done."), "## Assistant\n\nDone.\n\n---\n\n"},
      {"empty reply", reply_event(""), "---\n\n"},
      {"reply with calls, pretty arguments with sorted keys",
       reply_event("Looking.", {{"c1", "bash", arguments}, {"c2", "git_status", nlohmann::json::object()}}),
       "## Assistant\n\nLooking.\n\n"
       "**Tool call: `bash`**\n```json\n{\n  \"command\": \"ls -la\",\n  \"opts\": {\n    \"a\": [\n      "
       "1,\n"
       "      2\n    ],\n    \"b\": {}\n  }\n}\n```\n\n"
       "**Tool call: `git_status`**\n```json\n{}\n```\n\n"
       "---\n\n"},
      {"interrupted reply", reply_event("part", {}, "interrupted"),
       "## Assistant\n\npart\n\n*[interrupted]*\n\n---\n\n"},
      {"interrupted empty reply", reply_event("", {}, "interrupted"), "*[interrupted]*\n\n---\n\n"},
      {"other finish reason", reply_event("", {}, "stop"), "---\n\n"},
      {"finish reason only close to interrupted", reply_event("", {}, "Interrupted"), "---\n\n"},
      {"invocation, compact arguments", SessionEvent::ToolInvocation{kEventTime, "c1", "bash", arguments, {}},
       "### Tool: `bash`\n```json\n{\"command\":\"ls -la\",\"opts\":{\"a\":[1,2],\"b\":{}}}\n```\n\n"},
      {"successful result", SessionEvent::ToolResult{kEventTime, "c1", "read_file", true, "int x;", {}},
       "**Result [OK] `read_file`**:\n```\nint x;\n```\n\n"},
      {"failed result", SessionEvent::ToolResult{kEventTime, "c1", "bash", false, "exit 1", {}},
       "**Result [FAIL] `bash`**:\n```\nexit 1\n```\n\n"},
      {"error", SessionEvent::Error{kEventTime, "stream ended", {}}, "> **Error**: stream ended\n\n"},
      {"turn interrupted", SessionEvent::TurnInterrupted{kEventTime, {"c1"}, {}},
       "*[turn interrupted]*\n\n---\n\n"},
      {"session closed", SessionEvent::SessionClosed{kEventTime, "quit"}, "*Session closed: quit*\n\n"},
      {"session closed without reason", SessionEvent::SessionClosed{kEventTime, ""}, ""},
      {"queued prompt", SessionEvent::QueuedPrompt{kEventTime, "later"}, ""},
      {"model changed", SessionEvent::ModelChanged{kEventTime, "a", {}, "b", {}}, ""},
      {"output chunk", SessionEvent::ToolOutputChunk{kEventTime, "c1", "bash", "stdout", "x", {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each event is a log of its own here, so the expected text is the complete output and stray
    // text before or after the block would show.
    EXPECT_EQ(render_events_markdown({c.event}), c.markdown);
  }
}

TEST(Transcript, TextsAreInsertedWhole) {
  // Fences inside a result, Markdown in user text and a long result stay as
  // they are: a transcript is a record, not a rendering.
  const std::string long_result(100000, 'y');
  // The first result holds a fence of its own and the renderer does not lengthen the outer one, so
  // two closing fences follow each other in the expected text. The last result has 100000
  // characters, all of which must come through.
  const std::vector<SessionEvent> events{
      SessionEvent::UserMessage{kEventTime, "# not a heading\n```", {}},
      SessionEvent::ToolResult{kEventTime, "c1", "read_file", true, "```cpp\nint x;\n```", {}},
      SessionEvent::ToolResult{kEventTime, "c2", "read_file", true, long_result, {}},
  };
  EXPECT_EQ(render_events_markdown(events),
            "## User\n\n# not a heading\n```\n\n---\n\n"
            "**Result [OK] `read_file`**:\n```\n```cpp\nint x;\n```\n```\n\n"
            "**Result [OK] `read_file`**:\n```\n" +
                long_result + "\n```\n\n");
}

// No title or header is written ahead of the events, so nothing in means nothing out.
TEST(Transcript, EmptyLogGivesEmptyText) { EXPECT_EQ(render_events_markdown({}), ""); }

// The log records a call twice, once inside the reply and once as an invocation, and the
// transcript shows both: indented JSON under the reply, one compact line under the heading of its
// own.
TEST(Transcript, ACallAppearsUnderItsReplyAndUnderItsOwnHeading) {
  const nlohmann::json arguments = {{"path", "src/a.cpp"}};
  const std::vector<SessionEvent> events{
      SessionEvent::UserMessage{kEventTime, "read a", {}},
      reply_event("", {{"c1", "read_file", arguments}}),
      SessionEvent::ToolInvocation{kEventTime, "c1", "read_file", arguments, {}},
      SessionEvent::ToolResult{kEventTime, "c1", "read_file", true, "x", {}},
      SessionEvent::TurnInterrupted{kEventTime, {}, {}},
  };
  // The reply has no text, so its call follows the user's rule without an "## Assistant" heading.
  // The interruption lists no calls here but reads the same as one that names "c1", since the ids
  // are not shown.
  EXPECT_EQ(render_events_markdown(events),
            "## User\n\nread a\n\n---\n\n"
            "**Tool call: `read_file`**\n```json\n{\n  \"path\": \"src/a.cpp\"\n}\n```\n\n---\n\n"
            "### Tool: `read_file`\n```json\n{\"path\":\"src/a.cpp\"}\n```\n\n"
            "**Result [OK] `read_file`**:\n```\nx\n```\n\n"
            "*[turn interrupted]*\n\n---\n\n");
}

}  // namespace
}  // namespace kelvane::session
