#include <gtest/gtest.h>

#include <fstream>

#include "session/record/session_event.hpp"
#include "session/record/session_metadata.hpp"
#include "state_fixture.hpp"

namespace kelvane::state {
namespace {

using E = session::SessionEvent;

const time::Timestamp kAt = parse_datetime("2025-03-01T09:05:07.250Z");

TEST(IndexedEventText, ElevenKindsAreIndexedWithTheirLabels) {
  E::ToolInvocation invocation{kAt, "c1", "read_file", nlohmann::json{{"path", "a"}, {"limit", 2}}, {}};
  E::ToolResult failed{kAt, "c1", "bash", false, "exit 1", {}};
  E::ToolOutputChunk chunk{kAt, "c1", "bash", "stdout", "line", {}};
  E::TurnSummary summary{kAt, "completed", "2 tools", {}};
  E::VerificationRun verification;
  verification.at = kAt;
  verification.run.command = "make test";
  verification.run.stdout_summary = "ok";
  verification.run.stderr_summary = "warn";
  E::AgenticArtifactCreated artifact{kAt, "ag_1", "code_map", "Code map", "12 files"};
  E::AgenticWorkstreamUpdated workstream{kAt, "ws_1", "running", "step 2"};
  struct Case {
    const char* name;
    session::SessionEvent event;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"user", E::UserMessage{kAt, "hello", {}}, std::pair{"user", "hello"}},
      {"assistant", E::AssistantMessage{kAt, "answer", {}, {}, {}, {}}, std::pair{"assistant", "answer"}},
      {"invocation", invocation, std::pair{"tool_invocation", R"(read_file {"limit":2,"path":"a"})"}},
      {"failed result", failed, std::pair{"tool_result", "bash failed exit 1"}},
      {"output chunk", chunk, std::pair{"tool_output", "bash stdout line"}},
      {"queued", E::QueuedPrompt{kAt, "later"}, std::pair{"queued", "later"}},
      {"turn summary", summary, std::pair{"turn_summary", "completed\n2 tools"}},
      {"verification", verification, std::pair{"verification", "make test ok warn"}},
      {"artifact", artifact, std::pair{"agentic_artifact", "code_map Code map\n12 files"}},
      {"workstream", workstream, std::pair{"agentic_workstream", "ws_1 running\nstep 2"}},
      {"error", E::Error{kAt, "boom", {}}, std::pair{"error", "boom"}},
      {"not indexed", E::SessionClosed{kAt, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(indexed_event_text(c.event), c.expected);
  }
}

class SessionEventIndexTest : public StateTest {
 protected:
  session::SessionMetadata metadata() {
    session::SessionMetadata m;
    m.version = 1;
    m.id = "0123456789abcdef0123456789abcdef";
    m.created_at = kAt;
    m.updated_at = kAt;
    m.cwd = "/work/shop";
    m.model = "m1";
    m.title = "shop: hello";
    m.event_count = 3;
    return m;
  }
};

TEST_F(SessionEventIndexTest, IndexSessionStoresIndexedKindsWithTheirLine) {
  const std::vector<session::SessionEvent> events = {
      E::UserMessage{kAt, "hello there", {}},
      E::AssistantMessage{kAt + std::chrono::seconds(1), "  ", {}, {}, {}, {}},
      E::SessionClosed{kAt + std::chrono::seconds(2), {}},
  };
  state_.index_session(metadata(), events);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_events"), 1);
  EXPECT_EQ(text("SELECT raw_json FROM session_events"), events[0].to_json_text());
  EXPECT_EQ(text("SELECT at FROM session_events"), "2025-03-01T09:05:07.250+00:00");
  const auto hits = state_.search_sessions("hel", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "shop: hello");
  EXPECT_EQ(hits[0].kind, "user");
  EXPECT_EQ(to_compact_json(hits[0]),
            R"({"session_id":"0123456789abcdef0123456789abcdef","title":"shop: hello","cwd":"/work/shop",)"
            R"("kind":"user","content":"hello there","at":"2025-03-01T09:05:07.250Z"})");
}

TEST_F(SessionEventIndexTest, NotIndexedOrBlankEventsNeverOpenTheDatabase) {
  // A handle on a path that cannot be opened: the event must not try.
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  LocalState unusable(dir.path() / "file" / "state.sqlite");
  EXPECT_NO_THROW(unusable.index_session_event(metadata(), E::SessionClosed{kAt, {}}));
  EXPECT_NO_THROW(unusable.index_session_event(metadata(), E::UserMessage{kAt, " \n", {}}));
  EXPECT_NO_THROW(unusable.search_sessions("  ", 5));
  EXPECT_THROW(unusable.index_session_event(metadata(), E::UserMessage{kAt, "x", {}}), Error);
}

}  // namespace
}  // namespace kelvane::state
