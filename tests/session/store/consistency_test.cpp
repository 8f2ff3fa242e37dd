#include "session/store/consistency.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/temp_dir.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {
namespace {

const time::Timestamp kT1 = time::parse_strict("2024-05-01T10:00:01Z");
const time::Timestamp kT2 = time::parse_strict("2024-05-01T10:00:02Z");
const time::Timestamp kNow = time::parse_strict("2024-05-02T08:00:00Z");
const std::string kStubContent = "[turn was interrupted before this tool call completed]";

ExecutionTrace trace(std::string tree, std::uint8_t depth = 0) {
  return ExecutionTrace{std::move(tree), {}, {}, depth};
}

SessionEvent user(std::string content, std::optional<ExecutionTrace> t = {}) {
  return SessionEvent::UserMessage{kT1, std::move(content), std::move(t)};
}
SessionEvent reply(std::vector<std::string> call_ids) {
  std::vector<ToolCallRecord> calls;
  for (auto& id : call_ids) calls.push_back({std::move(id), "bash", {{"command", "ls"}}});
  return SessionEvent::AssistantMessage{kT1, "", std::move(calls), {}, {}, {}};
}
SessionEvent call(std::string id, std::optional<ExecutionTrace> t = {}, time::Timestamp at = kT2) {
  return SessionEvent::ToolInvocation{at, std::move(id), "bash", {{"command", "ls"}}, std::move(t)};
}
SessionEvent result(std::string id, std::optional<ExecutionTrace> t = {}) {
  return SessionEvent::ToolResult{kT2, std::move(id), "bash", true, "ok", std::move(t)};
}
SessionEvent started(std::string id) {
  return SessionEvent::RecursiveCallStarted{kT1, std::move(id),   {}, 1, RecursiveCallMode::Analysis, "q",
                                            {},  trace("tree", 1)};
}
SessionEvent finished(std::string id) {
  return SessionEvent::RecursiveCallFinished{kT2, std::move(id), {}, 1, true, "s", {}, {}, trace("tree", 1)};
}
SessionEvent stub(std::string id, std::optional<ExecutionTrace> t = {}, time::Timestamp at = kT2) {
  return SessionEvent::ToolResult{at, std::move(id), "unknown", false, kStubContent, std::move(t)};
}
SessionEvent interruption(std::vector<std::string> ids, std::optional<ExecutionTrace> t = {}) {
  return SessionEvent::TurnInterrupted{kNow, std::move(ids), std::move(t)};
}

template <class... E>
std::vector<SessionEvent> events_of(E... e) {
  return std::vector<SessionEvent>{std::move(e)...};
}

std::vector<SessionEvent> synthesized_of(const EventRepair& repair) {
  return {repair.synthesized().begin(), repair.synthesized().end()};
}

TEST(EventConsistency, ReportsEachKindOfGapOnce) {
  const struct {
    const char* name;
    std::vector<SessionEvent> events;
    EventConsistencyReport report;
  } cases[] = {
      {"empty", {}, {}},
      {"consistent",
       events_of(user("u"), reply({"c1"}), call("c1"), started("r1"), result("c1"), finished("r1")),
       {}},
      {"a result answers its call anywhere in the log", events_of(result("c1"), call("c1")), {}},
      {"an early turn's call never answered",
       events_of(user("u"), reply({"c1"}), call("c1"), user("v"), reply({"c2"}), call("c2"), result("c2")),
       {{"c1"}, {}, {}}},
      {"orphans across several replies, each once, in order",
       events_of(reply({"c2", "c1"}), call("c2"), call("c1"), call("c2"), user("v"), reply({"c3"}),
                 call("c3")),
       {{"c2", "c1", "c3"}, {}, {}}},
      {"a result without its call", events_of(result("c9"), result("c9")), {{}, {"c9"}, {}}},
      {"a recursive call never finished",
       events_of(started("r1"), started("r2"), finished("r2")),
       {{}, {}, {"r1"}}},
      {"a finish without a start is not reported", events_of(finished("r1")), {}},
      {"all three", events_of(call("c1"), result("c2"), started("r1")), {{"c1"}, {"c2"}, {"r1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = validate_event_consistency(c.events);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(report.consistent(), c.report == EventConsistencyReport{});
    EXPECT_EQ(detect_orphan_tool_invocations(c.events), c.report.orphan_invocations);
  }
}

TEST(EventConsistency, ConsistentLogsAndUnfinishedRecursionAreNotRepaired) {
  const std::vector<std::vector<SessionEvent>> logs{
      {},
      events_of(user("u"), reply({"c1"}), call("c1"), result("c1")),
      // Unfinished recursive calls are reported, never repaired.
      events_of(user("u"), started("r1")),
  };
  for (const auto& log : logs) {
    const auto consistency = repair_event_consistency(log, kNow);
    EXPECT_EQ(consistency.events, log);
    EXPECT_TRUE(consistency.synthesized().empty());
    const auto orphans = repair_orphan_events(log, kNow);
    EXPECT_EQ(orphans.events, log);
    EXPECT_TRUE(orphans.synthesized().empty());
  }
}

TEST(EventConsistencyRepair, AppendsStubsAndAnInterruptionAtTheEnd) {
  // Two turns each left a call without result, the second with its trace; a
  // result of a call never made stands last and is dropped.
  const auto t = trace("tree_1");
  const auto log = events_of(user("u", t), reply({"c1"}), call("c1", {}, kT1), user("v", trace("tree_2")),
                             reply({"c2", "c3"}), call("c2", t), call("c3"), result("c3"), result("c9", t));
  const auto repair = repair_event_consistency(log, kNow);
  // The interruption carries the trace of the last event kept ("c3"'s
  // result, which has none), not of the dropped one.
  const auto expected_tail = events_of(stub("c1", {}, kT1), stub("c2", t), interruption({"c1", "c2"}));
  std::vector<SessionEvent> expected(log.begin(), log.end() - 1);
  expected.insert(expected.end(), expected_tail.begin(), expected_tail.end());
  EXPECT_EQ(repair.events, expected);
  EXPECT_EQ(synthesized_of(repair), expected_tail);
}

TEST(EventConsistencyRepair, DropsDanglingResultsWithoutSynthesising) {
  const auto log = events_of(user("u"), result("c9"), reply({}), result("c9"));
  const auto repair = repair_event_consistency(log, kNow);
  EXPECT_EQ(repair.events, events_of(user("u"), reply({})));
  EXPECT_TRUE(repair.synthesized().empty());
}

TEST(EventConsistencyRepair, InterruptionTakesTheTraceOfTheLastEventKept) {
  const auto t = trace("tree_1", 1);
  const struct {
    const char* name;
    std::vector<SessionEvent> log;
    std::optional<ExecutionTrace> trace;
  } cases[] = {
      {"last event traced", events_of(call("c1"), user("u", t)), t},
      {"last event without trace", events_of(call("c1", t), user("u")), std::nullopt},
      // A recursive call's events always carry a trace.
      {"a kind whose trace is required", events_of(call("c1"), started("r1")), trace("tree", 1)},
      {"a dropped result last", events_of(call("c1"), user("u", t), result("c9")), t},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repair = repair_event_consistency(c.log, kNow);
    ASSERT_FALSE(repair.events.empty());
    EXPECT_EQ(repair.events.back(), interruption({"c1"}, c.trace));
  }
}

TEST(OrphanRepair, KeepsEveryEventAndAppendsOneStubPerCall) {
  const auto t = trace("tree_1");
  // The same orphan id twice: both invocations stay, one stub, named once.
  const auto log = events_of(result("c9"), reply({"c1", "c2"}), call("c1", t, kT1), call("c2"), call("c1", t),
                             user("u", trace("tree_2")));
  const auto repair = repair_orphan_events(log, kNow);
  const auto expected_tail =
      events_of(stub("c1", t, kT1), stub("c2"), interruption({"c1", "c2"}, trace("tree_2")));
  auto expected = log;
  expected.insert(expected.end(), expected_tail.begin(), expected_tail.end());
  EXPECT_EQ(repair.events, expected);
  EXPECT_EQ(repair.synthesized_count, 3u);
  EXPECT_EQ(synthesized_of(repair), expected_tail);
}

TEST(OrphanRepair, NPlusThreeEventsForTwoOrphansFromEitherRepair) {
  const auto log = events_of(user("u"), reply({"a", "b", "c"}), call("a"), call("b"), call("c"), result("b"));
  EXPECT_EQ(repair_orphan_events(log, kNow).events.size(), log.size() + 3);
  EXPECT_EQ(repair_event_consistency(log, kNow).events.size(), log.size() + 3);
}

TEST(OrphanRepair, InterruptionIsDatedNowByDefault) {
  const auto before = time::now_utc();
  const auto repair = repair_orphan_events(events_of(call("c1")));
  const auto& stop = std::get<SessionEvent::TurnInterrupted>(repair.events.back().value);
  EXPECT_GE(stop.at, before);
  EXPECT_LE(stop.at, time::now_utc());
}

// The repairs' warnings, read back from a log file.
class RepairWarnings : public ::testing::Test {
 protected:
  void SetUp() override { log::init_file(path_, log::Filter::parse("kelvane=info,warn")); }
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      // Without the time in front.
      lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
  }

  kelvane::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "kelvane.log";
};

TEST_F(RepairWarnings, NameWhatWasFound) {
  const auto log = events_of(call("c1"), call("c2"), call("c1"), result("c9"));
  repair_event_consistency(log, kNow);
  repair_orphan_events(log, kNow);
  // Only unmatched recursion: nothing to say.
  repair_event_consistency(events_of(started("r1")), kNow);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                " WARN kelvane::session: repairing inconsistent session events orphan_invocations=2 "
                "dangling_results=1",
                " WARN kelvane::session: detected orphan tool invocations; synthesizing TurnInterrupted + "
                "stub results orphan_count=2",
            }));
}

}  // namespace
}  // namespace kelvane::session
