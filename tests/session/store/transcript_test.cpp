#include "session/store/transcript.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "time/timestamp.hpp"

namespace kelvane::session {
namespace {

const time::Timestamp kAt = time::parse_strict("2024-05-01T10:00:00Z");

SessionEvent reply(std::string content, std::vector<ToolCallRecord> calls = {},
                   std::optional<std::string> finish_reason = {}) {
  return SessionEvent::AssistantMessage{kAt, std::move(content),       std::move(calls),
                                        {},  std::move(finish_reason), {}};
}

TEST(Transcript, OneBlockPerEventKind) {
  const nlohmann::json arguments = {{"opts", {{"b", nlohmann::json::object()}, {"a", {1, 2}}}},
                                    {"command", "ls -la"}};
  const struct {
    const char* name;
    SessionEvent event;
    std::string markdown;
  } cases[] = {
      {"user message", SessionEvent::UserMessage{kAt, "fix the parser", {}},
       "## User\n\nfix the parser\n\n---\n\n"},
      {"reply", reply("Done."), "## Assistant\n\nDone.\n\n---\n\n"},
      {"empty reply", reply(""), "---\n\n"},
      {"reply with calls, pretty arguments with sorted keys",
       reply("Looking.", {{"c1", "bash", arguments}, {"c2", "git_status", nlohmann::json::object()}}),
       "## Assistant\n\nLooking.\n\n"
       "**Tool call: `bash`**\n```json\n{\n  \"command\": \"ls -la\",\n  \"opts\": {\n    \"a\": [\n      "
       "1,\n"
       "      2\n    ],\n    \"b\": {}\n  }\n}\n```\n\n"
       "**Tool call: `git_status`**\n```json\n{}\n```\n\n"
       "---\n\n"},
      {"interrupted reply", reply("part", {}, "interrupted"),
       "## Assistant\n\npart\n\n*[interrupted]*\n\n---\n\n"},
      {"interrupted empty reply", reply("", {}, "interrupted"), "*[interrupted]*\n\n---\n\n"},
      {"other finish reason", reply("", {}, "stop"), "---\n\n"},
      {"finish reason only close to interrupted", reply("", {}, "Interrupted"), "---\n\n"},
      {"invocation, compact arguments", SessionEvent::ToolInvocation{kAt, "c1", "bash", arguments, {}},
       "### Tool: `bash`\n```json\n{\"command\":\"ls -la\",\"opts\":{\"a\":[1,2],\"b\":{}}}\n```\n\n"},
      {"successful result", SessionEvent::ToolResult{kAt, "c1", "read_file", true, "int x;", {}},
       "**Result [OK] `read_file`**:\n```\nint x;\n```\n\n"},
      {"failed result", SessionEvent::ToolResult{kAt, "c1", "bash", false, "exit 1", {}},
       "**Result [FAIL] `bash`**:\n```\nexit 1\n```\n\n"},
      {"error", SessionEvent::Error{kAt, "stream ended", {}}, "> **Error**: stream ended\n\n"},
      {"turn interrupted", SessionEvent::TurnInterrupted{kAt, {"c1"}, {}}, "*[turn interrupted]*\n\n---\n\n"},
      {"session closed", SessionEvent::SessionClosed{kAt, "quit"}, "*Session closed: quit*\n\n"},
      {"session closed without reason", SessionEvent::SessionClosed{kAt, ""}, ""},
      {"queued prompt", SessionEvent::QueuedPrompt{kAt, "later"}, ""},
      {"model changed", SessionEvent::ModelChanged{kAt, "a", {}, "b", {}}, ""},
      {"output chunk", SessionEvent::ToolOutputChunk{kAt, "c1", "bash", "stdout", "x", {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_events_markdown({c.event}), c.markdown);
  }
}

TEST(Transcript, TextsAreInsertedWhole) {
  // Fences inside a result, Markdown in user text and a long result stay as
  // they are: a transcript is a record, not a rendering.
  const std::string long_result(100000, 'y');
  const std::vector<SessionEvent> events{
      SessionEvent::UserMessage{kAt, "# not a heading\n```", {}},
      SessionEvent::ToolResult{kAt, "c1", "read_file", true, "```cpp\nint x;\n```", {}},
      SessionEvent::ToolResult{kAt, "c2", "read_file", true, long_result, {}},
  };
  EXPECT_EQ(render_events_markdown(events),
            "## User\n\n# not a heading\n```\n\n---\n\n"
            "**Result [OK] `read_file`**:\n```\n```cpp\nint x;\n```\n```\n\n"
            "**Result [OK] `read_file`**:\n```\n" +
                long_result + "\n```\n\n");
}

TEST(Transcript, EmptyLogGivesEmptyText) { EXPECT_EQ(render_events_markdown({}), ""); }

TEST(Transcript, ACallAppearsUnderItsReplyAndUnderItsOwnHeading) {
  const nlohmann::json arguments = {{"path", "src/a.cpp"}};
  const std::vector<SessionEvent> events{
      SessionEvent::UserMessage{kAt, "read a", {}},
      reply("", {{"c1", "read_file", arguments}}),
      SessionEvent::ToolInvocation{kAt, "c1", "read_file", arguments, {}},
      SessionEvent::ToolResult{kAt, "c1", "read_file", true, "x", {}},
      SessionEvent::TurnInterrupted{kAt, {}, {}},
  };
  EXPECT_EQ(render_events_markdown(events),
            "## User\n\nread a\n\n---\n\n"
            "**Tool call: `read_file`**\n```json\n{\n  \"path\": \"src/a.cpp\"\n}\n```\n\n---\n\n"
            "### Tool: `read_file`\n```json\n{\"path\":\"src/a.cpp\"}\n```\n\n"
            "**Result [OK] `read_file`**:\n```\nx\n```\n\n"
            "*[turn interrupted]*\n\n---\n\n");
}

}  // namespace
}  // namespace kelvane::session
