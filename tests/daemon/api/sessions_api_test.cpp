/*
 * Checks the routes that list, show and search sessions, and what the daemon answers when a
 * directory it lists cannot be read. make_session writes sessions through a store opened on the
 * daemon's own directory and state, so the routes find them without a run taking place. Other
 * tests first put stray files, or a file where a directory belongs, on disk and then compare the
 * answers. The order matters there: the disk must be arranged before the request is sent.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "support/files.hpp"
#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

using nlohmann::json;
using testing::json_of;
using testing::TestDaemon;
using testing::write_text;

// A session made through the store, with one user message per text.
std::string make_session(const TestDaemon& daemon, const std::vector<std::string>& messages) {
  const session::SessionStore store(daemon.state().paths.sessions_dir, daemon.state().state);
  const session::SessionHandle handle =
      store.create_session({.cwd = "/work/project", .model = "m-1", .api_base_url = "http://stand-in"});
  for (const std::string& text : messages) {
    handle.append_event(
        session::SessionEvent::UserMessage{.at = time::now_utc(), .content = text, .trace = std::nullopt});
  }
  return handle.snapshot().id;
}

TEST(DaemonSessions, ListAndGet) {
  TestDaemon daemon;
  EXPECT_EQ(daemon.get("/api/sessions").body, R"({"sessions":[]})");
  const std::string id = make_session(daemon, {"fix the flaky parser test"});
  const std::filesystem::path root = daemon.state().paths.sessions_dir;
  // Three things that are not readable sessions: a loose file, a directory with no session.json
  // and one whose session.json does not parse. The listing has to pass over them and still answer
  // the good session.
  write_text(root / "stray.txt", "not a session");
  std::filesystem::create_directories(root / "empty");
  write_text(root / "broken" / "session.json", "{not json");

  const json listed = json_of(daemon.get("/api/sessions"))["sessions"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  // For a session that was not closed the key is absent, not null.
  EXPECT_FALSE(listed[0].contains("close_reason"));

  const http::Response got = daemon.get("/api/sessions/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  const json body = json_of(got);
  // The one message is the only event, so creating a session adds none of its own to this list.
  ASSERT_EQ(body["events"].size(), 1u);
  EXPECT_EQ(body["events"][0]["kind"], "user_message");
  EXPECT_EQ(body["session"]["id"], id);
  // The title is made from the last part of the working directory, /work/project, and the user's
  // message.
  EXPECT_EQ(body["session"]["title"], "project: fix the flaky parser test");
}

// Ids that would leave the sessions directory, or that the system would cut
// at a control byte, name no session; nothing outside is read.
TEST(DaemonSessions, IdsThatAreNoDirectoryNameAnswer404) {
  TestDaemon daemon;
  const std::filesystem::path root = daemon.state().paths.sessions_dir;
  // A session-like directory beside the sessions directory that a climbing
  // id would reach.
  write_text(root.parent_path() / "outside" / "session.json", "{}");
  struct Case {
    const char* target;
    std::string error;
  };
  // The ids are percent-encoded in the target and checked after decoding, so %2E%2E is refused as
  // "..". In the error text a control byte is written out as \x01, while a backslash stays as it
  // is. The last id is an acceptable name with no directory behind it: it gets as far as reading
  // session.json, and that failure is a 404 too.
  const std::vector<Case> cases = {
      {"/api/sessions/%2E%2E", "invalid session id `..`"},
      {"/api/sessions/%2E", "invalid session id `.`"},
      {"/api/sessions/a%01b", "invalid session id `a\\x01b`"},
      {"/api/sessions/a%5Cb", "invalid session id `a\\b`"},
      {"/api/sessions/0123abcd", "read " + (root / "0123abcd" / "session.json").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const http::Response r = daemon.get(c.target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json_of(r), (json{{"error", c.error}}));
  }
}

TEST(DaemonSessionSearch, RefreshesTheIndexAndCapsResults) {
  TestDaemon daemon;
  std::vector<std::string> messages;
  // Sixty matching messages exceed both the default of 25 results and the cap of 50, so each shows
  // as an exact count below.
  for (int i = 0; i < 60; ++i) messages.push_back("parser step " + std::to_string(i));
  make_session(daemon, messages);

  struct Case {
    const char* query;
    std::size_t results;
  };
  // A limit of 1000 is cut to 50 and a limit of 0 gives nothing. A blank or empty query matches
  // nothing, not everything, and is still answered with 200.
  const std::vector<Case> cases = {
      {"?q=parser", 25},        {"?q=parser&limit=1000", 50},
      {"?q=parser&limit=3", 3}, {"?q=parser&limit=0", 0},
      {"?q=%20%20", 0},         {"?q=", 0},
      {"?q=nothing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const http::Response r = daemon.get(std::string("/api/search/sessions") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["results"].size(), c.results);
  }
  // Only one of the sixty messages contains "step 42", so there is a single right first hit.
  const json hit = json_of(daemon.get("/api/search/sessions?q=step%2042"))["results"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : hit.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "content", "cwd", "kind", "session_id", "title"}));
  EXPECT_EQ(hit["content"], "parser step 42");
}

}  // namespace
}  // namespace kelvane::daemon

namespace kelvane::daemon {
namespace {

// A sessions directory that does not exist counts as having no sessions, unlike one that exists
// but cannot be listed, which the next test expects to answer 500. The assertion guards the
// premise: if the daemon made the directory at startup, this case would no longer be tested.
TEST(DaemonSessionSearch, NoSessionsDirectorySearchesWhatTheIndexHolds) {
  TestDaemon daemon;
  ASSERT_FALSE(std::filesystem::exists(daemon.state().paths.sessions_dir));
  const http::Response r = daemon.get("/api/search/sessions?q=anything");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"results":[]})");
}

// Listings whose directory cannot be read answer 500 with the read error;
// the health check never fails, it reports the database as not connected.
TEST(DaemonReadFailures, ListingsAnswer500AndHealthSaysNotConnected) {
  TestDaemon daemon;
  const config::AppPaths& paths = daemon.state().paths;
  // A plain file at the directory's path makes listing fail for any user, whereas removing
  // permissions would not stop root.
  write_text(paths.sessions_dir, "a file where the sessions directory belongs");
  write_text(paths.skills_dir, "a file where the skills directory belongs");
  struct Case {
    const char* target;
    std::string error;
  };
  // Search reads the sessions directory as well, so it fails with the same error as the listing
  // and does not fall back on the index.
  const std::vector<Case> cases = {
      {"/api/sessions", "read " + paths.sessions_dir.string()},
      {"/api/search/sessions?q=x", "read " + paths.sessions_dir.string()},
      {"/api/skills", "read " + paths.skills_dir.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const http::Response r = daemon.get(c.target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json_of(r), (json{{"error", c.error}}));
  }

  // A directory takes the place of the database file, so the path can no longer be opened as a
  // database. The file has to go first, because a directory cannot be created over it.
  std::filesystem::remove(paths.state_db_path);
  std::filesystem::create_directories(paths.state_db_path);
  // Sent with no headers, so the health check has to answer without a token. The status stays 200
  // and the trouble shows only in the body.
  const http::Response health = daemon.request("GET", "/health", {});
  ASSERT_EQ(health.status, 200);
  const json body = json_of(health);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["database_connected"], false);
  EXPECT_EQ(body["active_runs"], 0);
}

}  // namespace
}  // namespace kelvane::daemon
