/*
 * Exercises the routes that list and show agentic artifacts, against a daemon started inside each
 * test. Records are written straight into the daemon's own state store and read back over HTTP, so
 * the store calls are setup and the JSON answers are what is checked. Listing is covered by
 * filter, limit and order, and lookup by the two ids that lead to a workstream's record.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "state/artifact_store.hpp"
#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

using nlohmann::json;
using testing::json_of;
using testing::TestDaemon;

TEST(DaemonAgenticArtifacts, ListByKindAndLimit) {
  TestDaemon daemon;
  EXPECT_EQ(daemon.get("/api/agentic/artifacts").body, R"({"artifacts":[]})");
  const state::LocalState& db = daemon.state().state;
  for (int i = 0; i < 3; ++i)
    db.artifacts().record_agentic_artifact("workstream", "run", "ws",
                                           json{{"id", "ws_" + std::to_string(i)}});
  db.artifacts().record_agentic_artifact("code_map", "s", "Code map", json{{"z", 1}, {"a", 2}});
  struct Case {
    const char* query;
    std::size_t count;
  };
  // Four records exist, three workstreams and one code_map. The kind is compared with case, so
  // "Workstream" finds none, and a limit of 0 means no rows, not no limit.
  const std::vector<Case> cases = {
      {"", 4},         {"?kind=workstream", 3}, {"?kind=Workstream", 0}, {"?kind=workstream&limit=2", 2},
      {"?limit=0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(json_of(daemon.get(std::string("/api/agentic/artifacts") + c.query))["artifacts"].size(),
              c.count);
  }
  const std::string listed = daemon.get("/api/agentic/artifacts?kind=code_map").body;
  // The raw body is searched because parsing it would hide the order of keys. nlohmann's json
  // keeps object keys sorted, so a payload given as z, a is listed as a, z.
  EXPECT_NE(listed.find(R"("payload":{"a":2,"z":1})"), std::string::npos) << listed;
}

TEST(DaemonAgenticArtifacts, TheLimitIsCappedAndCheckedAndTheNewestUpdateComesFirst) {
  TestDaemon daemon;
  const state::LocalState& db = daemon.state().state;
  std::vector<std::string> ids;
  // 205 records are more than the cap of 200, so the answer to limit=1000 shows the cap and not
  // just how many records there are. Without a limit the answer stops at 100.
  for (int i = 0; i < 205; ++i) {
    ids.push_back(db.artifacts().record_agentic_artifact("note", "s", "n", json{{"i", i}}).id);
  }
  EXPECT_EQ(json_of(daemon.get("/api/agentic/artifacts"))["artifacts"].size(), 100u);
  EXPECT_EQ(json_of(daemon.get("/api/agentic/artifacts?limit=1000"))["artifacts"].size(), 200u);
  // A negative, non-numeric or repeated limit is a client error. Any 4xx status will do here.
  for (const char* bad : {"?limit=-1", "?limit=abc", "?limit=1&limit=2"}) {
    SCOPED_TRACE(bad);
    const http::Response r = daemon.get(std::string("/api/agentic/artifacts") + bad);
    EXPECT_GE(r.status, 400);
    EXPECT_LT(r.status, 500);
  }
  // Replacing the oldest one's payload moves it to the front.
  db.artifacts().update_agentic_artifact_payload(ids.front(), std::nullopt, json{{"i", "again"}});
  const json first = json_of(daemon.get("/api/agentic/artifacts?limit=1"))["artifacts"].at(0);
  EXPECT_EQ(first["id"], ids.front());
  EXPECT_EQ(first["payload"], (json{{"i", "again"}}));
}

TEST(DaemonAgenticArtifacts, ShowByArtifactIdOrWorkstreamId) {
  TestDaemon daemon;
  const state::LocalState& db = daemon.state().state;
  const auto workstream =
      db.artifacts().record_agentic_artifact("workstream", "run", "ws", json{{"id", "ws_own"}});
  const auto other =
      db.artifacts().record_agentic_artifact("trust_report", "s", "t", json{{"id", "ws_not_a_workstream"}});

  const json by_artifact = json_of(daemon.get("/api/agentic/artifacts/" + workstream.id));
  EXPECT_EQ(by_artifact["id"], workstream.id);
  // Both ids must give the same whole record, not only the same payload.
  EXPECT_EQ(json_of(daemon.get("/api/agentic/artifacts/ws_own")), by_artifact);
  EXPECT_EQ(json_of(daemon.get("/api/agentic/artifacts/" + other.id))["kind"], "trust_report");
  // Only workstream reports are searched by their own id.
  for (const char* id : {"ws_not_a_workstream", "ag_missing"}) {
    const http::Response r = daemon.get(std::string("/api/agentic/artifacts/") + id);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json_of(r), (json{{"error", "agentic artifact not found"}}));
  }
}

}  // namespace
}  // namespace kelvane::daemon
