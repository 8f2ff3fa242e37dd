/*
 * Feeds small hand-built event logs to the consistency check and to two repairs, then compares
 * whole events, so ids, times, traces and order all count. Both repairs copy the log and append
 * one stub result per unanswered call, followed by a single interruption naming those calls. They
 * differ in what they keep: repair_event_consistency drops results that have no call, while
 * repair_orphan_events leaves them in place. With no unanswered call, nothing is appended. The
 * last fixture sends the log output to a temporary file and reads the repairs' warnings back from
 * it.
 */
#include "session/store/consistency.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "event_builders.hpp"
#include "log/log.hpp"
#include "support/temp_dir.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {
namespace {

using testing::kEventTime;
using testing::reply_event;
using testing::tool_call_event;
using testing::tool_result_event;
using testing::user_event;

// Given to selected tool calls to show that a stub takes its time from the call it answers and not
// from the repair, which runs at kRepairTime.
const time::Timestamp kLater = time::parse_strict("2024-05-01T10:00:02Z");
const time::Timestamp kRepairTime = time::parse_strict("2024-05-02T08:00:00Z");

// Sets the tree and the depth and leaves the two fields between them empty, so traces in these
// tests differ by those two values alone.
ExecutionTrace tree_trace(std::string tree, std::uint8_t depth = 0) {
  return ExecutionTrace{std::move(tree), {}, {}, depth};
}

// An assistant message asking for the calls `call_ids`.
SessionEvent calls_reply(const std::vector<std::string>& call_ids) {
  // The reply by itself does not decide what is an orphan: logs below that hold a tool_call_event
  // and no reply still report the call.
  std::vector<ToolCallRecord> calls;
  for (const auto& id : call_ids) calls.push_back({id, "read_file", {{"path", "a"}}});
  return reply_event("", std::move(calls));
}
SessionEvent recursion_started(std::string id) {
  // The trace is fixed here, and the test of the interruption's trace expects exactly this value,
  // tree "tree" at depth 1, when this event comes last.
  return SessionEvent::RecursiveCallStarted{
      kEventTime, std::move(id), {}, 1, RecursiveCallMode::Analysis, "q", {}, tree_trace("tree", 1)};
}
SessionEvent recursion_finished(std::string id) {
  return SessionEvent::RecursiveCallFinished{kEventTime, std::move(id),        {}, 1, true, "s", {},
                                             {},         tree_trace("tree", 1)};
}
// The stub a repair is expected to append. Name, flag and text must match the repair's own wording
// exactly, because whole events are compared. Trace and time belong to the unanswered call; the
// defaults fit a tool_call_event built from an id alone.
SessionEvent stub_result(std::string id, std::optional<ExecutionTrace> t = {},
                         time::Timestamp at = kEventTime) {
  return SessionEvent::ToolResult{
      at,          std::move(id), "unknown", false, "[turn was interrupted before this tool call completed]",
      std::move(t)};
}
// Carries kRepairTime, so it matches only repairs that were passed that time. The ids must be in
// the order in which the calls first appear in the log.
SessionEvent synthesized_interruption(std::vector<std::string> ids, std::optional<ExecutionTrace> t = {}) {
  return SessionEvent::TurnInterrupted{kRepairTime, std::move(ids), std::move(t)};
}

// Keeps the argument order, which matters because the tests check positions in the log.
template <class... E>
std::vector<SessionEvent> events_of(E... e) {
  return std::vector<SessionEvent>{std::move(e)...};
}

// Copies the range into a vector so that it can be compared with an expected tail in one
// EXPECT_EQ.
std::vector<SessionEvent> synthesized_of(const EventRepair& repair) {
  return {repair.synthesized().begin(), repair.synthesized().end()};
}

TEST(EventConsistency, ReportsEachKindOfGapOnce) {
  const struct {
    const char* name;
    std::vector<SessionEvent> events;
    // Three id lists: calls without a result, results without a call, and recursive calls never
    // finished. Each id appears once, in order of first appearance: calls c2, c1, c2, c3 left
    // unanswered give c2, c1, c3.
    EventConsistencyReport report;
  } cases[] = {
      {"empty", {}, {}},
      {"consistent",
       events_of(user_event("u"), calls_reply({"c1"}), tool_call_event("c1"), recursion_started("r1"),
                 tool_result_event("c1"), recursion_finished("r1")),
       {}},
      {"a result answers its call anywhere in the log",
       events_of(tool_result_event("c1"), tool_call_event("c1")),
       {}},
      {"an early turn's call never answered",
       events_of(user_event("u"), calls_reply({"c1"}), tool_call_event("c1"), user_event("v"),
                 calls_reply({"c2"}), tool_call_event("c2"), tool_result_event("c2")),
       {{"c1"}, {}, {}}},
      {"orphans across several replies, each once, in order",
       events_of(calls_reply({"c2", "c1"}), tool_call_event("c2"), tool_call_event("c1"),
                 tool_call_event("c2"), user_event("v"), calls_reply({"c3"}), tool_call_event("c3")),
       {{"c2", "c1", "c3"}, {}, {}}},
      {"a result without its call",
       events_of(tool_result_event("c9"), tool_result_event("c9")),
       {{}, {"c9"}, {}}},
      {"a recursive call never finished",
       events_of(recursion_started("r1"), recursion_started("r2"), recursion_finished("r2")),
       {{}, {}, {"r1"}}},
      {"a finish without a start is not reported", events_of(recursion_finished("r1")), {}},
      {"all three",
       events_of(tool_call_event("c1"), tool_result_event("c2"), recursion_started("r1")),
       {{"c1"}, {"c2"}, {"r1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = validate_event_consistency(c.events);
    EXPECT_EQ(report, c.report);
    // An empty report is the one that counts as consistent. A finish without a start therefore
    // passes, while an unfinished recursive call does not.
    EXPECT_EQ(report.consistent(), c.report == EventConsistencyReport{});
    // The separate orphan query must agree with the first list of the full report, in content and
    // in order.
    EXPECT_EQ(detect_orphan_tool_invocations(c.events), c.report.orphan_invocations);
  }
}

TEST(EventConsistency, ConsistentLogsAndUnfinishedRecursionAreNotRepaired) {
  const std::vector<std::vector<SessionEvent>> logs{
      {},
      events_of(user_event("u"), calls_reply({"c1"}), tool_call_event("c1"), tool_result_event("c1")),
      // Unfinished recursive calls are reported, never repaired.
      events_of(user_event("u"), recursion_started("r1")),
  };
  for (const auto& log : logs) {
    const auto consistency = repair_event_consistency(log, kRepairTime);
    // The log must come back unchanged, and the empty one must not gain an interruption.
    EXPECT_EQ(consistency.events, log);
    EXPECT_TRUE(consistency.synthesized().empty());
    const auto orphans = repair_orphan_events(log, kRepairTime);
    EXPECT_EQ(orphans.events, log);
    EXPECT_TRUE(orphans.synthesized().empty());
  }
}

TEST(EventConsistencyRepair, AppendsStubsAndAnInterruptionAtTheEnd) {
  // Two turns each left a call without result, the second with its trace; a
  // result of a call never made stands last and is dropped.
  const auto t = tree_trace("tree_1");
  const auto log =
      events_of(user_event("u", t), calls_reply({"c1"}), tool_call_event("c1", {}, kLater),
                user_event("v", tree_trace("tree_2")), calls_reply({"c2", "c3"}), tool_call_event("c2", t),
                tool_call_event("c3"), tool_result_event("c3"), tool_result_event("c9", "ok", t));
  const auto repair = repair_event_consistency(log, kRepairTime);
  // The interruption carries the trace of the last event kept ("c3"'s
  // result, which has none), not of the dropped one.
  const auto expected_tail =
      events_of(stub_result("c1", {}, kLater), stub_result("c2", t), synthesized_interruption({"c1", "c2"}));
  // Of nine events the last, the result for c9, is left out; eight kept plus two stubs and the
  // interruption make eleven.
  std::vector<SessionEvent> expected(log.begin(), log.end() - 1);
  expected.insert(expected.end(), expected_tail.begin(), expected_tail.end());
  EXPECT_EQ(repair.events, expected);
  EXPECT_EQ(synthesized_of(repair), expected_tail);
}

// Both c9 results go, the one in the middle and the one at the end, so four events become two.
// Dropping a result is not an interruption, so no event is added for it.
TEST(EventConsistencyRepair, DropsDanglingResultsWithoutSynthesising) {
  const auto log =
      events_of(user_event("u"), tool_result_event("c9"), calls_reply({}), tool_result_event("c9"));
  const auto repair = repair_event_consistency(log, kRepairTime);
  EXPECT_EQ(repair.events, events_of(user_event("u"), calls_reply({})));
  EXPECT_TRUE(repair.synthesized().empty());
}

TEST(EventConsistencyRepair, InterruptionTakesTheTraceOfTheLastEventKept) {
  const auto t = tree_trace("tree_1", 1);
  const struct {
    const char* name;
    std::vector<SessionEvent> log;
    // Taken from the last kept event as it stands: in the second case the call has a trace, yet
    // the user message after it has none, so the interruption has none either.
    std::optional<ExecutionTrace> trace;
  } cases[] = {
      {"last event traced", events_of(tool_call_event("c1"), user_event("u", t)), t},
      {"last event without trace", events_of(tool_call_event("c1", t), user_event("u")), std::nullopt},
      // A recursive call's events always carry a trace.
      {"a kind whose trace is required", events_of(tool_call_event("c1"), recursion_started("r1")),
       tree_trace("tree", 1)},
      {"a dropped result last", events_of(tool_call_event("c1"), user_event("u", t), tool_result_event("c9")),
       t},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto repair = repair_event_consistency(c.log, kRepairTime);
    // Must stop the test on an empty result, since back() on an empty vector is undefined.
    ASSERT_FALSE(repair.events.empty());
    EXPECT_EQ(repair.events.back(), synthesized_interruption({"c1"}, c.trace));
  }
}

TEST(OrphanRepair, KeepsEveryEventAndAppendsOneStubPerCall) {
  const auto t = tree_trace("tree_1");
  // The same orphan id twice: both invocations stay, one stub, named once.
  const auto log =
      events_of(tool_result_event("c9"), calls_reply({"c1", "c2"}), tool_call_event("c1", t, kLater),
                tool_call_event("c2"), tool_call_event("c1", t), user_event("u", tree_trace("tree_2")));
  // The c9 result has no call and still stays. The stub for c1 has the time kLater, that of the
  // first of its two invocations, and the interruption takes the trace of the closing user
  // message.
  const auto repair = repair_orphan_events(log, kRepairTime);
  const auto expected_tail = events_of(stub_result("c1", t, kLater), stub_result("c2"),
                                       synthesized_interruption({"c1", "c2"}, tree_trace("tree_2")));
  auto expected = log;
  expected.insert(expected.end(), expected_tail.begin(), expected_tail.end());
  EXPECT_EQ(repair.events, expected);
  // Two stubs and the interruption; the six original events are not counted.
  EXPECT_EQ(repair.synthesized_count, 3u);
  EXPECT_EQ(synthesized_of(repair), expected_tail);
}

// Here N is the length of the log: six events with a and c unanswered become nine, two stubs and
// one interruption. No result lacks its call, so both repairs give the same size.
TEST(OrphanRepair, NPlusThreeEventsForTwoOrphansFromEitherRepair) {
  const auto log = events_of(user_event("u"), calls_reply({"a", "b", "c"}), tool_call_event("a"),
                             tool_call_event("b"), tool_call_event("c"), tool_result_event("b"));
  EXPECT_EQ(repair_orphan_events(log, kRepairTime).events.size(), log.size() + 3);
  EXPECT_EQ(repair_event_consistency(log, kRepairTime).events.size(), log.size() + 3);
}

TEST(OrphanRepair, InterruptionIsDatedNowByDefault) {
  // Read before the repair and again after it, so the interruption's time must fall between the
  // two readings.
  const auto before = time::now_utc();
  const auto repair = repair_orphan_events(events_of(tool_call_event("c1")));
  // Refers into repair, which has to outlive it. std::get throws if the last event is of another
  // kind, which fails the test.
  const auto& stop = std::get<SessionEvent::TurnInterrupted>(repair.events.back().value);
  EXPECT_GE(stop.at, before);
  EXPECT_LE(stop.at, time::now_utc());
}

// The repairs' warnings, read back from a log file.
class RepairWarnings : public ::testing::Test {
 protected:
  // Has to run before any repair, or its warning would not reach the file that lines() reads.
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

  // Declared before path_, whose initializer calls dir_.path(); members are initialized in
  // declaration order.
  kelvane::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "kelvane.log";
};

TEST_F(RepairWarnings, NameWhatWasFound) {
  // c1 is called twice but counts once, so with c2 there are two orphans; the c9 result is the one
  // dangling result.
  const auto log =
      events_of(tool_call_event("c1"), tool_call_event("c2"), tool_call_event("c1"), tool_result_event("c9"));
  repair_event_consistency(log, kRepairTime);
  repair_orphan_events(log, kRepairTime);
  // Only unmatched recursion: nothing to say.
  repair_event_consistency(events_of(recursion_started("r1")), kRepairTime);
  // Compares the complete file, so an extra line fails the test as well as a missing one. The
  // second warning gives the orphan count and says nothing of c9, which that repair keeps.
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
