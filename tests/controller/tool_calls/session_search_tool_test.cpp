// The session search tool over real session files and a real index.

#include "controller/tool_calls/session_search_tool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "support/temp_dir.hpp"
#include "time/timestamp.hpp"

namespace kelvane::controller {
namespace {

// The sessions directory and the index database both derive from dir_, so what a test writes and
// what its Controller reads meet on disk. The Controller is no member because the tests put their
// files in place before constructing it.
class SessionSearchToolTest : public ::testing::Test {
 protected:
  // Builds an equal configuration on each call, which lets stored_session and the Controller use
  // the same directory without sharing an object.
  config::RuntimeConfig settings() const {
    config::RuntimeConfig cfg;
    cfg.api_base_url = "http://127.0.0.1:9";
    cfg.api_key = "k1";
    cfg.model = "m1";
    cfg.paths.sessions_dir = dir_.path() / "sessions";
    cfg.paths.state_db_path = dir_.path() / "state.sqlite";
    return cfg;
  }

  /// A session written without the index, as another process would leave it.
  void stored_session(const std::string& prompt) const {
    const session::SessionStore unindexed(settings().paths.sessions_dir);
    // The handle is a temporary that ends with this statement, so the session holds this one
    // message and is no longer open when the search runs.
    unindexed.create_session({.cwd = "/w", .model = "m1"})
        .append_event(session::SessionEvent::UserMessage{time::now_utc(), prompt, std::nullopt});
  }

  // Throws if the content is not JSON. The parsed temporary is not const, so a missing "details"
  // comes back as null instead of being undefined.
  static nlohmann::json details(const tools::ToolRunResult& result) {
    return nlohmann::json::parse(result.content)["details"];
  }

  kelvane::testing::TempDir dir_;
};

// Two of the three prompts contain the word, and none was indexed when written, so a count of 2
// shows that the search brought the index up to date first.
TEST_F(SessionSearchToolTest, SessionsOnDiskAreIndexedBeforeTheSearch) {
  stored_session("where is the zebra crossing");
  stored_session("another zebra");
  stored_session("nothing to see");
  const Controller controller(settings());

  const tools::ToolRunResult found = search_sessions_tool(controller.config(), {{"query", "zebra"}});
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.summary, "found 2 session match(es)");
  ASSERT_EQ(details(found)["results"].size(), 2u);
  EXPECT_TRUE(details(found)["results"][0].contains("session_id"));

  // Indexing again adds nothing.
  EXPECT_EQ(search_sessions_tool(controller.config(), {{"query", "zebra"}}).summary,
            "found 2 session match(es)");
  // A limit of 0 is a valid request for no results: the call succeeds with an empty array, unlike
  // the negative limit in the next test.
  const tools::ToolRunResult none =
      search_sessions_tool(controller.config(), {{"query", "zebra"}, {"limit", 0}});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(details(none)["results"], nlohmann::json::array());
}

TEST_F(SessionSearchToolTest, EachFailingStepIsAFailedResult) {
  // A plain file takes the place of the sessions directory, so reading it as a directory must
  // fail. The Controller is still expected to construct; the failure belongs to the tool call.
  std::ofstream(dir_.path() / "sessions") << "not a directory";
  const Controller controller(settings());
  struct Case {
    nlohmann::json arguments;
    std::string summary;
  };
  // Arguments are read before indexing starts. The first two rows therefore report bad arguments
  // although indexing would fail for them too, and the third gets past that step and fails at the
  // next.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), "invalid search_sessions arguments"},
      {{{"query", "x"}, {"limit", -1}}, "invalid search_sessions arguments"},
      {{{"query", "x"}}, "session indexing failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const tools::ToolRunResult result = search_sessions_tool(controller.config(), c.arguments);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.summary, c.summary);
    EXPECT_TRUE(details(result)["error"].is_string());
  }
  EXPECT_EQ(details(search_sessions_tool(controller.config(), {{"query", "x"}}))["error"],
            "read " + (dir_.path() / "sessions").string());
}

// Each search's answer is recorded in the searching session's log, as the
// tool-call execution records it; the next search must not find it, or each
// answer would nest every earlier one.
TEST_F(SessionSearchToolTest, ASearchNeverFindsTheAnswersOfEarlierSearches) {
  const session::SessionStore unindexed(settings().paths.sessions_dir);
  {
    // The scope ends this handle before the searches begin, leaving eight matching notes on disk
    // for them to find.
    session::SessionHandle earlier = unindexed.create_session({.cwd = "/w", .model = "m1"});
    for (int i = 0; i < 8; ++i) {
      earlier.append_event(session::SessionEvent::UserMessage{
          time::now_utc(), "the zebra crossing on the north side of the square, note " + std::to_string(i),
          std::nullopt});
    }
  }
  session::SessionHandle searching = unindexed.create_session({.cwd = "/w", .model = "m1"});
  const Controller controller(settings());
  const nlohmann::json arguments = {{"query", "zebra"}};
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 8; ++i) {
    const std::string call = "call_" + std::to_string(i);
    // The invocation goes in before the search and the result after it, so the eighth search runs
    // over a log with eight invocations and seven earlier answers, each of which may quote the
    // word.
    searching.append_event(
        session::SessionEvent::ToolInvocation{time::now_utc(), call, "search_sessions", arguments, {}});
    const tools::ToolRunResult found = search_sessions_tool(controller.config(), arguments);
    ASSERT_TRUE(found.ok) << found.content;
    sizes.push_back(found.content.size());
    // Kept in a variable because the loop below refers into it; a temporary indexed in the loop
    // header could be gone before the first pass.
    const nlohmann::json answer = details(found);
    for (const auto& hit : answer["results"]) {
      EXPECT_NE(hit["kind"], "tool_result") << "search " << i + 1 << ": " << hit["content"];
    }
    searching.append_event(
        session::SessionEvent::ToolResult{time::now_utc(), call, "search_sessions", true, found.content, {}});
  }
  // An answer that nested the earlier ones would grow from search to search, so the eighth may not
  // be larger than the first.
  EXPECT_LE(sizes.back(), sizes.front()) << "first " << sizes.front() << " bytes, eighth " << sizes.back();
}

}  // namespace
}  // namespace kelvane::controller
