/*
 * Drives the memory routes over HTTP: entries are added, listed and forgotten, and suggestions are
 * listed, applied and rejected. Entries go in through post_memory, which also checks the status,
 * while suggestions are put straight into the daemon's state store. Each test builds its own
 * daemon and counts on it holding no entries at the start, since the later checks compare exact
 * counts and bodies.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "state/suggestion_store.hpp"
#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

using nlohmann::json;
using testing::json_of;
using testing::TestDaemon;

// Posts one entry and returns the parsed answer, which is the stored entry or an error object. A
// wrong status is recorded as a non-fatal failure, so the caller carries on with whatever body
// came back. Tests that expect a refusal pass 400.
json post_memory(const TestDaemon& daemon, const std::string& target, const std::string& content,
                 int expected_status = 200) {
  const http::Response r =
      daemon.send_json("POST", "/api/memory", {{"target", target}, {"content", content}});
  EXPECT_EQ(r.status, expected_status) << r.body;
  return json_of(r);
}

// The result has twice as many bytes as characters, which lets a test tell a limit on characters
// from one on bytes.
std::string utf8_chars(std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += "\xC3\xA9";  // two bytes, one character
  return s;
}

TEST(DaemonMemory, AddListAndRepeat) {
  TestDaemon daemon;
  EXPECT_EQ(daemon.get("/api/memory?ignored=1").body, R"({"memory":[]})");

  // Target and content are both trimmed, and the target "agent" is stored and answered as
  // "memory".
  const json first = post_memory(daemon, " agent ", "  prefers tabs \n");
  EXPECT_EQ(first["target"], "memory");
  EXPECT_EQ(first["content"], "prefers tabs");
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // items() walks the keys in sorted order, so this pins the exact set of fields whatever order
  // they were set in.
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "created_at", "id", "target", "updated_at"}));

  // The same target and content answer the stored entry.
  EXPECT_EQ(post_memory(daemon, "memory", "prefers tabs"), first);
  post_memory(daemon, "user", "name is Ada");
  const json list = json_of(daemon.get("/api/memory"));
  ASSERT_EQ(list["memory"].size(), 2u);
  EXPECT_EQ(list["memory"][0]["target"], "memory");
  EXPECT_EQ(list["memory"][1]["target"], "user");
}

TEST(DaemonMemory, RefusalsNameTheirCause) {
  TestDaemon daemon;
  struct Case {
    const char* target;
    std::string content;
    std::string error;
  };
  // The target is trimmed before it is checked and quoted, so "  team " is reported as 'team', but
  // case counts and "User" is refused. The two long texts are one character over their limits:
  // 1501 against 1500 and 2501 against 2500.
  const std::vector<Case> cases = {
      {"User", "x", "unsupported memory target 'User', expected 'user' or 'memory'"},
      {"  team ", "x", "unsupported memory target 'team', expected 'user' or 'memory'"},
      {"user", " \n ", "memory content cannot be empty"},
      {"user", std::string(1501, 'a'), "memory target 'user' would exceed its 1500 character limit"},
      {"memory", std::string(2501, 'a'), "memory target 'memory' would exceed its 2500 character limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(post_memory(daemon, c.target, c.content, 400)["error"], c.error);
  }
  // A refused post must leave no entry behind.
  EXPECT_EQ(daemon.get("/api/memory").body, R"({"memory":[]})");
}

TEST(DaemonMemory, LimitsCountCharactersOfEachTarget) {
  TestDaemon daemon;
  // 1490 characters are 2980 bytes, which a limit on bytes would refuse. Eleven more would make
  // 1501 and are turned down; ten make exactly 1500 and fit. So the limit itself is allowed,
  // nothing is counted for a separator between entries, and the refused post uses up no room.
  post_memory(daemon, "user", utf8_chars(1490));
  post_memory(daemon, "user", std::string(11, 'b'), 400);
  post_memory(daemon, "user", std::string(10, 'c'));
  // The agent's memory has its own, larger budget.
  post_memory(daemon, "agent", std::string(2500, 'd'));
}

TEST(DaemonMemory, ForgetMatchesLiterallyAcrossTargets) {
  TestDaemon daemon;
  post_memory(daemon, "user", "likes green tea");
  post_memory(daemon, "memory", "repo uses Green CI");
  post_memory(daemon, "memory", "file a_b.txt");
  post_memory(daemon, "memory", "file axb.txt");
  struct Case {
    const char* query;
    int status;
    json answer;
  };
  // The cases run in order against one daemon, so each removal changes what the later ones can
  // find. As a wildcard, "_" would also remove axb.txt and "%" (sent as %25) would remove
  // everything. GREEN with target agent takes only the repo entry, ignoring case; the empty target
  // then stands for both targets, so green takes the user's entry.
  const std::vector<Case> cases = {
      {"?substring=a_b", 200, {{"removed", 1}}},  // "_" is no wildcard
      {"?substring=%25", 200, {{"removed", 0}}},
      {"?target=agent&substring=GREEN", 200, {{"removed", 1}}},
      {"?target=&substring=green", 200, {{"removed", 1}}},
      {"?substring=%20%20", 400, {{"error", "forget substring cannot be empty"}}},
      {"?target=team&substring=x",
       400,
       {{"error", "unsupported memory target 'team', expected 'user' or 'memory'"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const http::Response r = daemon.send("DELETE", std::string("/api/memory") + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json_of(r), c.answer);
  }
  const json left = json_of(daemon.get("/api/memory"))["memory"];
  // Four entries less the three removed leave one.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["content"], "file axb.txt");
}

TEST(DaemonMemorySuggestions, ApplyAndReject) {
  TestDaemon daemon;
  const state::LocalState& db = daemon.state().state;
  const auto applied = db.suggestions().suggest_memory("user", "works nights", std::nullopt);
  const auto rejected =
      db.suggestions().suggest_memory("memory", "uses make", std::string("seen in Makefile"));

  // Suggestions are expected in the order they were made, and one made without a reason shows
  // null.
  const json listed = json_of(daemon.get("/api/memory/suggestions"))["suggestions"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0]["reason"].is_null());
  EXPECT_EQ(listed[1]["reason"], "seen in Makefile");

  const http::Response apply = daemon.send("POST", "/api/memory/suggestions/" + applied.id + "/apply");
  ASSERT_EQ(apply.status, 200) << apply.body;
  const json answer = json_of(apply);
  EXPECT_EQ(answer["id"], applied.id);
  EXPECT_EQ(answer["memory"]["content"], "works nights");
  EXPECT_EQ(answer["memory"]["target"], "user");
  // Applying again answers the same entry.
  EXPECT_EQ(json_of(daemon.send("POST", "/api/memory/suggestions/" + applied.id + "/apply")), answer);

  EXPECT_EQ(json_of(daemon.send("POST", "/api/memory/suggestions/" + rejected.id + "/reject")),
            (json{{"id", rejected.id}, {"status", "rejected"}}));
  // Applying and rejecting both take a suggestion off the list. Memory then holds one entry, so
  // the repeated apply added no second one and the rejected text was not stored.
  EXPECT_EQ(daemon.get("/api/memory/suggestions").body, R"({"suggestions":[]})");
  EXPECT_EQ(json_of(daemon.get("/api/memory"))["memory"].size(), 1u);

  // An unknown suggestion id answers 400, not 404, for both actions.
  for (const char* action : {"apply", "reject"}) {
    const http::Response missing =
        daemon.send("POST", std::string("/api/memory/suggestions/msug_x/") + action);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json_of(missing), (json{{"error", "memory suggestion 'msug_x' not found"}}));
  }
}

}  // namespace
}  // namespace kelvane::daemon
