#include "session/store/chat_history.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "event_builders.hpp"
#include "session/record/event_lines.hpp"

namespace kelvane::session {
namespace {

using vesk_core::models::ChatMessage;
using vesk_core::models::ChatRole;
using vesk_core::models::ChatToolCall;
using vesk_core::models::ChatToolType;

using testing::kEventTime;
using testing::reply_event;
using testing::tool_call_event;
using testing::tool_result_event;
using testing::user_event;

// A kind that pruning may drop; `n` tells the events apart.
SessionEvent prunable_event(std::size_t n) {
  return SessionEvent::TurnSummary{kEventTime, "ok", std::to_string(n), {}};
}
SessionEvent output_chunk_event() {
  return SessionEvent::ToolOutputChunk{kEventTime, "c", "bash", "stdout", "line\n", {}};
}
SessionEvent interruption_event() { return SessionEvent::TurnInterrupted{kEventTime, {}, {}}; }
SessionEvent mode_changed(config::InteractionMode from, config::InteractionMode to) {
  return SessionEvent::InteractionModeChanged{kEventTime, from, to};
}

ChatMessage user_message(std::string content) { return {ChatRole::User, std::move(content), {}, {}}; }
ChatMessage assistant_message(std::string content) {
  return {ChatRole::Assistant, std::move(content), {}, {}};
}
ChatMessage tool_message(std::string call_id, std::string content) {
  return {ChatRole::Tool, std::move(content), {}, std::move(call_id)};
}

std::vector<SessionEvent> pick(const std::vector<SessionEvent>& events,
                               const std::vector<std::size_t>& indices) {
  std::vector<SessionEvent> picked;
  for (std::size_t i : indices) picked.push_back(events[i]);
  return picked;
}

std::vector<ChatMessage> top_level_history(const std::vector<SessionEvent>& events) {
  return build_chat_history_for_scope(events, ChatScope::TopLevel);
}

TEST(PinnedEvents, ExactlyTheTenKindsThatMustNeverBeForgotten) {
  const std::set<std::string_view> pinned{
      "user_message",     "context_handle_created", "model_changed",        "interaction_mode_changed",
      "memory_applied",   "repo_profile_loaded",    "repo_profile_updated", "error",
      "turn_interrupted", "session_closed"};
  std::set<std::string_view> seen;
  for (std::string_view line : testing::kWrittenEventLines) {
    const auto read = read_session_event(line);
    ASSERT_TRUE(read) << read.error;
    const auto kind = read.event->kind_name();
    seen.insert(kind);
    EXPECT_EQ(is_pinned_event(*read.event), pinned.contains(kind)) << kind;
  }
  EXPECT_EQ(seen.size(), SessionEvent::kKindCount);
}

TEST(PruneEventsForChat, KeepsPinnedEventsAndTheMostRecentOnes) {
  struct Case {
    const char* name;
    std::vector<SessionEvent> events;
    std::size_t limit;
    std::vector<std::size_t> kept;  // indices into `events`
  };
  auto range = [](std::size_t from, std::size_t to) {
    std::vector<std::size_t> r;
    for (std::size_t i = from; i < to; ++i) r.push_back(i);
    return r;
  };
  auto summaries = [](std::size_t n) {
    std::vector<SessionEvent> events;
    for (std::size_t i = 0; i < n; ++i) events.push_back(prunable_event(i));
    return events;
  };

  std::vector<Case> cases;
  cases.push_back({"empty", {}, 400, {}});
  cases.push_back({"at the limit nothing is dropped", summaries(400), 400, range(0, 400)});
  cases.push_back({"one over the limit keeps the newest", summaries(401), 400, range(1, 401)});
  {
    // Output chunks never count and never stay: 400 others are not shortened.
    auto events = summaries(400);
    for (std::size_t i = 0; i < 100; ++i)
      events.insert(events.begin() + static_cast<std::ptrdiff_t>(i * 4), output_chunk_event());
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind_name() != "tool_output_chunk") kept.push_back(i);
    }
    cases.push_back({"output chunks do not count towards the limit", events, 400, kept});
  }
  {
    // 500 events, 10 user messages every 50: the last 390 events start at
    // index 110, so users at 0, 50 and 100 come before them and the other
    // seven stand among them, once.
    std::vector<SessionEvent> events;
    for (std::size_t i = 0; i < 500; ++i)
      events.push_back(i % 50 == 0 ? user_event(std::to_string(i)) : prunable_event(i));
    auto kept = std::vector<std::size_t>{0, 50, 100};
    for (std::size_t i : range(110, 500)) kept.push_back(i);
    cases.push_back({"a pinned event among the recent ones appears once", events, 400, kept});
  }
  {
    // The two recent places go to pinned events, which appear once: the
    // result is shorter than the limit.
    auto events = summaries(10);
    for (std::size_t i = 0; i < 3; ++i) events.push_back(user_event("u"));
    cases.push_back({"pinned events among the most recent", events, 5, {10, 11, 12}});
  }
  {
    // As many pinned events as the limit: no room for anything else.
    std::vector<SessionEvent> events;
    for (std::size_t i = 0; i < 6; ++i) {
      events.push_back(prunable_event(i));
      events.push_back(user_event(std::to_string(i)));
    }
    cases.push_back({"pinned events fill the limit", events, 6, {1, 3, 5, 7, 9, 11}});
    cases.push_back({"pinned events exceed the limit", events, 4, {1, 3, 5, 7, 9, 11}});
    cases.push_back({"two recent places beside the pinned", events, 8, {1, 3, 5, 7, 9, 10, 11}});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prune_events_for_chat(c.events, c.limit), pick(c.events, c.kept));
  }
}

// The compaction keeps what pruning keeps, and the latest turn whole; made
// one event at a time, it never drops an event it keeps in the end.
TEST(CompactionSelection, KeepsWhatPruningKeepsAndTheLatestTurnWhole) {
  std::mt19937 random(41);
  for (int round = 0; round < 300; ++round) {
    const std::size_t limit = 1 + random() % 12;
    const std::size_t length = random() % 40;
    const unsigned user_odds = 1 + random() % 8;
    std::vector<SessionEvent> events;
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned pick_kind = random() % 10;
      if (pick_kind < user_odds / 2 + 1 && random() % user_odds == 0) {
        events.push_back(user_event(std::to_string(i)));
      } else if (pick_kind < 3) {
        events.push_back(output_chunk_event());
      } else if (pick_kind == 3) {
        events.push_back(interruption_event());
      } else {
        events.push_back(prunable_event(i));
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    // As pruning selects, then everything from the last user message on
    // but output chunks.
    std::set<std::size_t> expected;
    for (const std::size_t i : chat_kept_positions(events, limit)) expected.insert(i);
    for (std::size_t i = events.size(); i > 0; --i) {
      if (events[i - 1].kind_name() != "user_message") continue;
      for (std::size_t j = i - 1; j < events.size(); ++j) {
        if (events[j].kind_name() != "tool_output_chunk") expected.insert(j);
      }
      break;
    }
    const std::vector<std::size_t> kept = compaction_kept_positions(events, limit);
    EXPECT_EQ(kept, std::vector<std::size_t>(expected.begin(), expected.end()));

    CompactionSelection selection(limit);
    std::set<std::size_t> dropped;
    for (std::size_t i = 0; i < events.size(); ++i) {
      selection.add(events[i]);
      for (std::size_t j = 0; j < selection.dropped_below(); ++j) {
        if (!is_pinned_event(events[j])) dropped.insert(j);
      }
    }
    EXPECT_EQ(selection.count(), events.size());
    EXPECT_EQ(selection.positions(), kept);
    for (const std::size_t i : kept) EXPECT_EQ(dropped.count(i), 0u) << i;
  }
}

TEST(ChatHistory, MapsMessagesAndResultsOnly) {
  const ToolCallRecord read{"call_1", "read_file", {{"path", "src/a.cpp"}}};
  const ToolCallRecord list{"call_2", "list_files", nlohmann::json::object()};
  const std::vector<SessionEvent> events{
      user_event("fix it"),
      reply_event("Looking.", {}),
      reply_event("", {read, list}),
      tool_call_event("call_1"),
      output_chunk_event(),
      tool_result_event("call_1", "int main() {}"),
      mode_changed(config::InteractionMode::Apply, config::InteractionMode::Plan),
      SessionEvent::Error{kEventTime, "stream ended", {}},
  };
  const std::vector<ChatMessage> expected{
      user_message("fix it"),
      // An empty list of calls is left out, not sent as [].
      assistant_message("Looking."),
      {ChatRole::Assistant,
       "",
       std::vector<ChatToolCall>{{"call_1", ChatToolType::Function, {"read_file", R"({"path":"src/a.cpp"})"}},
                                 {"call_2", ChatToolType::Function, {"list_files", "{}"}}},
       {}},
      tool_message("call_1", "int main() {}"),
  };
  EXPECT_EQ(top_level_history(events), expected);
  EXPECT_TRUE(top_level_history({}).empty());
}

TEST(ChatHistory, RecordedToolCallsCarryCompactArguments) {
  const struct {
    nlohmann::json arguments;
    std::string text;
  } cases[] = {
      {{{"path", "a b"}}, R"({"path":"a b"})"},
      {{{"b", {1, 2}}, {"a", {{"c", nullptr}}}}, R"({"a":{"c":null},"b":[1,2]})"},
      {nlohmann::json::object(), "{}"},
      // Argument text that was not JSON is kept as a string, and sent as one.
      {R"({"cmd":)", R"("{\"cmd\":")"},
      {{{"text", "ü\n"}}, "{\"text\":\"ü\\n\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto call = tool_call_record_to_chat_call({"call_9", "bash", c.arguments});
    EXPECT_EQ(call, (ChatToolCall{"call_9", ChatToolType::Function, {"bash", c.text}}));
  }
}

TEST(ChatHistory, CutsLongToolResultsAtACharacterBoundary) {
  const std::string marker = "\n... [truncated]";
  const std::string a16000(16000, 'a');
  const struct {
    const char* name;
    std::string content;
    std::string sent;
  } cases[] = {
      {"16000 bytes stay whole", a16000, a16000},
      {"16001 bytes become 16016", a16000 + "b", a16000 + marker},
      // A three-byte character across byte 16000 is left out whole.
      {"a character across the cut", std::string(15999, 'a') + "€tail", std::string(15999, 'a') + marker},
      {"a character ending at the cut", std::string(15997, 'a') + "€tail",
       std::string(15997, 'a') + "€" + marker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto history = top_level_history({tool_result_event("c", c.content)});
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].content, c.sent);
  }
  // User and assistant texts are never cut.
  const auto history = top_level_history({user_event(a16000 + "b"), reply_event(a16000 + "b")});
  EXPECT_EQ(history[0].content.size(), 16001u);
  EXPECT_EQ(history[1].content.size(), 16001u);
}

TEST(ChatHistory, TopLevelScopeLeavesOutEventsOfRecursiveCalls) {
  const ExecutionTrace depth1{"tree", "rcall_1", {}, 1};
  const ExecutionTrace depth0{"tree", {}, {}, 0};
  const ExecutionTrace no_depth{"tree", {}, {}, {}};
  const std::vector<SessionEvent> events{user_event("no trace"), user_event("depth 0", depth0),
                                         user_event("no depth", no_depth), user_event("depth 1", depth1)};
  EXPECT_EQ(build_chat_history_for_scope(events, ChatScope::TopLevel),
            (std::vector<ChatMessage>{user_message("no trace"), user_message("depth 0"),
                                      user_message("no depth")}));
  EXPECT_EQ(build_chat_history_for_scope(events, ChatScope::Nested),
            (std::vector<ChatMessage>{user_message("no trace"), user_message("depth 0"),
                                      user_message("no depth"), user_message("depth 1")}));
}

TEST(ChatHistory, NotesTheReplyThatAnInterruptionCutOff) {
  const std::string note = "\n\n[This response was interrupted before completion]";
  const ToolCallRecord call{"call_1", "bash", {{"command", "ls"}}};
  const struct {
    const char* name;
    std::vector<SessionEvent> events;
    std::vector<std::string> replies;  // the assistant contents sent
  } cases[] = {
      {"draft cut off",
       {user_event("u"), reply_event("partial", {}, "interrupted"), interruption_event()},
       {"partial" + note}},
      {"no interruption event", {user_event("u"), reply_event("partial", {}, "interrupted")}, {"partial"}},
      {"completed reply", {user_event("u"), reply_event("done", {}, "stop"), interruption_event()}, {"done"}},
      {"only the last reply is noted",
       {reply_event("first", {}, "interrupted"), interruption_event(), user_event("u"),
        reply_event("second")},
       {"first", "second"}},
      {"the last cut-off reply of several",
       {reply_event("first", {}, "interrupted"), interruption_event(),
        reply_event("second", {}, "interrupted"), interruption_event()},
       {"first", "second" + note}},
      {"a reply with tool calls",
       {reply_event("calling", {call}, "interrupted"), interruption_event()},
       {"calling"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> replies;
    for (const auto& m : top_level_history(c.events)) {
      if (m.role == ChatRole::Assistant) replies.push_back(m.content);
    }
    EXPECT_EQ(replies, c.replies);
  }
}

// Contents of exactly `bytes` bytes.
std::string bytes_of(std::size_t bytes, char c = 'x') { return std::string(bytes, c); }
std::string placeholder(std::size_t bytes) {
  return "[tool_result: " + std::to_string(bytes) + " chars truncated, use read_file to re-examine]";
}

TEST(ChatHistoryBudget, ATotalOf600000BytesIsLeftAlone) {
  // 37 results of 16000 bytes and 8000 bytes of user text.
  std::vector<SessionEvent> events{user_event(bytes_of(8000))};
  for (int i = 0; i < 37; ++i) events.push_back(tool_result_event("c" + std::to_string(i), bytes_of(16000)));
  const auto history = top_level_history(events);
  ASSERT_EQ(history.size(), 38u);
  for (const auto& m : history) EXPECT_NE(m.content.front(), '[');
}

TEST(ChatHistoryBudget, ShrinksTheOldestToolResultsUntilBelow300001Bytes) {
  // 600001 bytes: one byte over the budget.
  std::vector<SessionEvent> events{user_event(bytes_of(8001))};
  for (int i = 0; i < 37; ++i) events.push_back(tool_result_event("c" + std::to_string(i), bytes_of(16000)));
  auto history = top_level_history(events);
  ASSERT_EQ(history.size(), 38u);
  // Each shrink saves 16000 − 65 bytes: after 19 the total is 297236 bytes.
  EXPECT_EQ(history[0].content, bytes_of(8001));
  for (std::size_t i = 1; i <= 19; ++i) EXPECT_EQ(history[i].content, placeholder(16000)) << i;
  for (std::size_t i = 20; i < history.size(); ++i) EXPECT_EQ(history[i].content, bytes_of(16000)) << i;
  EXPECT_EQ(history[5].tool_call_id, "c4");
}

TEST(ChatHistoryBudget, ShrinksToolResultsOf2001BytesOrMore) {
  // Large user texts keep the total over 300000 while the results are
  // visited. Byte lengths count, not characters: "é" is two bytes.
  const std::string two_byte_2002 = [] {
    std::string s;
    for (int i = 0; i < 1001; ++i) s += "é";
    return s;
  }();
  // 6003 + 594000 bytes; after two shrinks 2000 + 64 + 64 + 594000.
  const std::vector<SessionEvent> events{
      tool_result_event("a", bytes_of(2000)), tool_result_event("b", bytes_of(2001)),
      tool_result_event("c", two_byte_2002), user_event(bytes_of(300000)), user_event(bytes_of(294000))};
  const auto shrunk = top_level_history(events);
  ASSERT_EQ(shrunk.size(), 5u);
  EXPECT_EQ(shrunk[0].content, bytes_of(2000));
  EXPECT_EQ(shrunk[1].content, placeholder(2001));
  EXPECT_EQ(shrunk[2].content, placeholder(2002));
}

TEST(ChatHistoryBudget, KeepsTheNewestMessagesWithin540000Bytes) {
  const struct {
    const char* name;
    std::vector<SessionEvent> events;
    std::string note;
    std::vector<std::size_t> kept_sizes;
  } cases[] = {
      {"four of 200000 bytes",
       {user_event(bytes_of(200000)), reply_event(bytes_of(200000)), user_event(bytes_of(200000)),
        reply_event(bytes_of(200000))},
       "[2 earlier messages truncated to fit context window]",
       {200000, 200000}},
      {"exactly 540000 bytes fit",
       {user_event(bytes_of(60001)), reply_event(bytes_of(340000)), user_event(bytes_of(200000))},
       "[1 earlier messages truncated to fit context window]",
       {340000, 200000}},
      {"the newest alone is over the window",
       {user_event("a"), reply_event("b"), user_event(bytes_of(600000))},
       "[2 earlier messages truncated to fit context window]",
       {600000}},
      // 300000 two-byte characters are 600000 bytes: with one byte more the
      // total is over the budget, though only 300001 characters.
      {"bytes, not characters",
       {user_event([] {
          std::string s;
          for (int i = 0; i < 300000; ++i) s += "é";
          return s;
        }()),
        reply_event("x")},
       "[1 earlier messages truncated to fit context window]",
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto history = top_level_history(c.events);
    ASSERT_EQ(history.size(), c.kept_sizes.size() + 1);
    EXPECT_EQ(history[0], user_message(c.note));
    for (std::size_t i = 0; i < c.kept_sizes.size(); ++i)
      EXPECT_EQ(history[i + 1].content.size(), c.kept_sizes[i]);
  }
}

TEST(ChatHistoryBudget, ASingleMessageOverTheBudgetIsSentWithoutANote) {
  // Nothing is left out, so there is no count of dropped messages to report.
  const auto history = top_level_history({user_event(bytes_of(700000))});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].content.size(), 700000u);
}

TEST(ChatHistory, PrunesTheLogFirst) {
  // 400 pinned user messages leave no room for replies or results.
  std::vector<SessionEvent> events;
  for (int i = 0; i < 5; ++i) {
    events.push_back(reply_event("r"));
    events.push_back(tool_result_event("c", "out"));
  }
  for (int i = 0; i < 400; ++i) events.push_back(user_event("u" + std::to_string(i)));
  const auto history = top_level_history(events);
  ASSERT_EQ(history.size(), 400u);
  for (const auto& m : history) EXPECT_EQ(m.role, ChatRole::User);

  // A result whose call was pruned away is still sent.
  std::vector<SessionEvent> long_turn{reply_event("", {{"call_1", "bash", {}}}), tool_call_event("call_1"),
                                      tool_result_event("call_1", "done")};
  for (std::size_t i = 0; i < 398; ++i) long_turn.push_back(prunable_event(i));
  EXPECT_EQ(top_level_history(long_turn), (std::vector<ChatMessage>{tool_message("call_1", "done")}));
}

TEST(LatestInteractionMode, TheLastChangeWins) {
  using config::InteractionMode;
  EXPECT_EQ(latest_interaction_mode({}), std::nullopt);
  EXPECT_EQ(latest_interaction_mode({user_event("u")}), std::nullopt);
  EXPECT_EQ(latest_interaction_mode(
                {mode_changed(InteractionMode::Apply, InteractionMode::Plan), user_event("u"),
                 mode_changed(InteractionMode::Plan, InteractionMode::Review), user_event("v")}),
            InteractionMode::Review);
}

}  // namespace
}  // namespace kelvane::session
