#include "session/store/chat_history.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <variant>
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

// A reply that calls `read_file` once for each id, without text: a tool
// result needs the call it answers before it.
SessionEvent calling(const std::vector<std::string>& ids) {
  std::vector<ToolCallRecord> calls;
  for (const auto& id : ids) calls.push_back({id, "read_file", {{"path", "a"}}});
  return reply_event("", std::move(calls));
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

// The compaction keeps what pruning keeps (`chat`), then everything from
// the last user message on but output chunks; made one event at a time, it
// never drops an event it keeps in the end.
void expect_compaction_keeps(const std::vector<SessionEvent>& events, std::size_t limit,
                             const std::vector<std::size_t>& chat) {
  std::set<std::size_t> expected(chat.begin(), chat.end());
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
  for (const SessionEvent& event : events) {
    selection.add(event);
    for (std::size_t j = 0; j < selection.dropped_below(); ++j) {
      if (!is_pinned_event(events[j])) dropped.insert(j);
    }
  }
  EXPECT_EQ(selection.count(), events.size());
  EXPECT_EQ(selection.positions(), kept);
  for (const std::size_t i : kept) EXPECT_EQ(dropped.count(i), 0u) << i;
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
    expect_compaction_keeps(events, limit, chat_kept_positions(events, limit));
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
      tool_result_event("call_2", "a.cpp"),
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
      tool_message("call_2", "a.cpp"),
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
      // Arguments that are not an object (text that was not JSON, kept as a
      // string; a call cut off mid-stream; an empty text) go back as "{}".
      {R"({"cmd":)", "{}"},
      {"", "{}"},
      {{1, 2}, "{}"},
      {nullptr, "{}"},
      {7, "{}"},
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
    const auto history = top_level_history({calling({"c"}), tool_result_event("c", c.content)});
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].content, c.sent);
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
  const ChatMessage none = assistant_message("[reply not kept in this history]");
  EXPECT_EQ(build_chat_history_for_scope(events, ChatScope::TopLevel),
            (std::vector<ChatMessage>{user_message("no trace"), none, user_message("depth 0"), none,
                                      user_message("no depth")}));
  EXPECT_EQ(build_chat_history_for_scope(events, ChatScope::Nested),
            (std::vector<ChatMessage>{user_message("no trace"), none, user_message("depth 0"), none,
                                      user_message("no depth"), none, user_message("depth 1")}));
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

// "c0" to "c<n-1>".
std::vector<std::string> call_ids(std::size_t n) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back("c" + std::to_string(i));
  return ids;
}

// Contents of exactly `bytes` bytes.
std::string bytes_of(std::size_t bytes, char c = 'x') { return std::string(bytes, c); }
std::string placeholder(std::size_t bytes) {
  return "[tool_result: " + std::to_string(bytes) + " chars truncated, use read_file to re-examine]";
}

TEST(ChatHistoryBudget, ATotalOf600000BytesIsLeftAlone) {
  // 37 results of 16000 bytes and 8000 bytes of user text.
  std::vector<SessionEvent> events{user_event(bytes_of(8000)), calling(call_ids(37))};
  for (int i = 0; i < 37; ++i) events.push_back(tool_result_event("c" + std::to_string(i), bytes_of(16000)));
  const auto history = top_level_history(events);
  ASSERT_EQ(history.size(), 39u);
  for (const auto& m : history) {
    if (m.role == ChatRole::Tool) {
      EXPECT_NE(m.content.front(), '[');
    }
  }
}

TEST(ChatHistoryBudget, ShrinksTheOldestToolResultsUntilBelow300001Bytes) {
  // 600001 bytes: one byte over the budget.
  std::vector<SessionEvent> events{user_event(bytes_of(8001)), calling(call_ids(37))};
  for (int i = 0; i < 37; ++i) events.push_back(tool_result_event("c" + std::to_string(i), bytes_of(16000)));
  auto history = top_level_history(events);
  ASSERT_EQ(history.size(), 39u);
  // Each shrink saves 16000 − 65 bytes: after 19 the total is 297236 bytes.
  EXPECT_EQ(history[0].content, bytes_of(8001));
  for (std::size_t i = 2; i <= 20; ++i) EXPECT_EQ(history[i].content, placeholder(16000)) << i;
  for (std::size_t i = 21; i < history.size(); ++i) EXPECT_EQ(history[i].content, bytes_of(16000)) << i;
  EXPECT_EQ(history[6].tool_call_id, "c4");
}

TEST(ChatHistoryBudget, ShrinksToolResultsOf2001BytesOrMore) {
  // Large user texts keep the total over 300000 while the results are
  // visited. Byte lengths count, not characters: "é" is two bytes.
  const std::string two_byte_2002 = [] {
    std::string s;
    for (int i = 0; i < 1001; ++i) s += "é";
    return s;
  }();
  // 6003 + 594000 bytes (and 62 of two closing answers); after two shrinks
  // 2000 + 64 + 64 + 62 + 594000.
  const std::vector<SessionEvent> events{calling({"a", "b", "c"}),
                                         tool_result_event("a", bytes_of(2000)),
                                         tool_result_event("b", bytes_of(2001)),
                                         tool_result_event("c", two_byte_2002),
                                         user_event(bytes_of(300000)),
                                         user_event(bytes_of(294000))};
  const auto shrunk = top_level_history(events);
  // Each user message follows an answer that closes the turn before it.
  ASSERT_EQ(shrunk.size(), 8u);
  EXPECT_EQ(shrunk[1].content, bytes_of(2000));
  EXPECT_EQ(shrunk[2].content, placeholder(2001));
  EXPECT_EQ(shrunk[3].content, placeholder(2002));
}

TEST(ChatHistoryBudget, KeepsTheNewestMessagesWithin540000Bytes) {
  // A kept first user message follows this answer, after the note.
  const std::size_t kLeftOut = std::string_view("[reply not kept in this history]").size();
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
       {kLeftOut, 200000, 200000}},
      {"exactly 540000 bytes fit",
       {user_event(bytes_of(60001)), reply_event(bytes_of(340000)), user_event(bytes_of(200000))},
       "[1 earlier messages truncated to fit context window]",
       {340000, 200000}},
      {"the newest alone is over the window",
       {user_event("a"), reply_event("b"), user_event(bytes_of(600000))},
       "[2 earlier messages truncated to fit context window]",
       {kLeftOut, 600000}},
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
    EXPECT_EQ(history[1].role, ChatRole::Assistant);
  }
}

TEST(ChatHistoryBudget, ASingleMessageOverTheBudgetIsSentWithoutANote) {
  // Nothing is left out, so there is no count of dropped messages to report.
  const auto history = top_level_history({user_event(bytes_of(700000))});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].content.size(), 700000u);
}

TEST(ChatHistory, PrunesTheLogFirst) {
  // 410 events: the window keeps the latest 310, which hold only user
  // messages, and the pinned ones before them; each turn without its reply
  // is closed by a note.
  std::vector<SessionEvent> events;
  for (int i = 0; i < 5; ++i) {
    events.push_back(reply_event("r"));
    events.push_back(tool_result_event("c", "out"));
  }
  for (int i = 0; i < 400; ++i) events.push_back(user_event("u" + std::to_string(i)));
  const auto history = top_level_history(events);
  ASSERT_EQ(history.size(), 799u);
  for (std::size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i], i % 2 == 0 ? user_message("u" + std::to_string(i / 2))
                                     : assistant_message("[reply not kept in this history]"));
  }

  // A result is never sent without its call: the window that would begin
  // after the call (at event 100 of 401) begins with it.
  const ToolCallRecord call{"call_1", "bash", {}};
  std::vector<SessionEvent> long_turn;
  for (std::size_t i = 0; i < 98; ++i) long_turn.push_back(prunable_event(i));
  long_turn.push_back(reply_event("", {call}));
  long_turn.push_back(tool_call_event("call_1"));
  long_turn.push_back(tool_result_event("call_1", "done"));
  for (std::size_t i = 0; i < 300; ++i) long_turn.push_back(prunable_event(i));
  EXPECT_EQ(top_level_history(long_turn),
            (std::vector<ChatMessage>{
                {ChatRole::Assistant, "", std::vector<ChatToolCall>{tool_call_record_to_chat_call(call)}, {}},
                tool_message("call_1", "done")}));
}

// Whether every tool message stands among the tool messages right after
// the assistant message that made its call, and every call is answered
// there: what strict services demand of a history.
bool paired(const std::vector<ChatMessage>& history) {
  std::set<std::string> unanswered;
  bool in_run = false;
  for (const auto& m : history) {
    if (m.role == ChatRole::Tool) {
      if (!in_run || !m.tool_call_id || unanswered.erase(*m.tool_call_id) == 0) return false;
      continue;
    }
    if (!unanswered.empty()) return false;
    in_run = m.role == ChatRole::Assistant && m.tool_calls && !m.tool_calls->empty();
    if (in_run) {
      for (const auto& call : *m.tool_calls) unanswered.insert(call.id);
    }
  }
  return unanswered.empty();
}

// The roles and call ids of a history, as "user", "assistant(a,b)", "tool a".
std::vector<std::string> shape(const std::vector<ChatMessage>& history) {
  std::vector<std::string> out;
  for (const auto& m : history) {
    if (m.role == ChatRole::User) {
      out.push_back("user");
    } else if (m.role == ChatRole::Tool) {
      out.push_back("tool " + m.tool_call_id.value_or("?"));
    } else {
      std::string calls;
      for (const auto& call : m.tool_calls.value_or(std::vector<ChatToolCall>{}))
        calls += (calls.empty() ? "" : ",") + call.id;
      out.push_back(m.tool_calls ? "assistant(" + calls + ")" : "assistant");
    }
  }
  return out;
}

TEST(ChatHistoryPairing, NeverSendsAResultWithoutItsCallNorACallWithoutItsResult) {
  const struct {
    const char* name;
    std::vector<SessionEvent> events;
    std::vector<std::string> sent;
  } cases[] = {
      {"a result whose call is not in the log",
       {user_event("u"), tool_result_event("a"), reply_event("done")},
       {"user", "assistant"}},
      {"a call that never got its result (a turn that failed)",
       {user_event("u"), calling({"a", "b"}), tool_call_event("a"), tool_result_event("a"), user_event("v")},
       {"user", "assistant(a)", "tool a", "assistant", "user"}},
      {"a reply left with neither text nor calls",
       {user_event("u"), calling({"a"}), tool_call_event("a"), user_event("v")},
       {"user", "assistant", "user"}},
      {"a reply with text keeps its text",
       {user_event("u"), reply_event("Reading.", {{"a", "read_file", {}}}), user_event("v")},
       {"user", "assistant", "user"}},
      {"a second result for one call",
       {calling({"a"}), tool_result_event("a"), tool_result_event("a")},
       {"assistant(a)", "tool a"}},
      {"a result after another message is apart from its call",
       {calling({"a", "b"}), tool_result_event("a"), user_event("u"), tool_result_event("b")},
       {"assistant(a)", "tool a", "assistant", "user"}},
      {"results in another order than the calls",
       {calling({"a", "b"}), tool_result_event("b"), tool_result_event("a")},
       {"assistant(a,b)", "tool b", "tool a"}},
      {"the same call id in two turns",
       {calling({"call_0"}), tool_result_event("call_0"), user_event("u"), calling({"call_0"}),
        tool_result_event("call_0")},
       {"assistant(call_0)", "tool call_0", "assistant", "user", "assistant(call_0)", "tool call_0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto history = top_level_history(c.events);
    EXPECT_EQ(shape(history), c.sent);
    EXPECT_TRUE(paired(history));
  }
}

SessionEvent error_event(std::string message) {
  return SessionEvent::Error{kEventTime, std::move(message), {}};
}

TEST(ChatHistoryAlternation, ClosesEveryTurnThatEndedWithoutAnAnswer) {
  const std::string interrupted = "[This response was interrupted before completion]";
  const struct {
    const char* name;
    std::vector<SessionEvent> events;
    std::vector<std::string> sent;
    std::string closing;  // the content of the answer that closes the first turn
  } cases[] = {
      {"failed after its tools ran",
       {user_event("u"), calling({"a"}), tool_call_event("a"), tool_result_event("a"),
        error_event("chat completion failed: bad request"), user_event("v")},
       {"user", "assistant(a)", "tool a", "assistant", "user"},
       "chat completion failed: bad request"},
      {"failed before any reply",
       {user_event("u"), error_event("model lookup failed"), user_event("v")},
       {"user", "assistant", "user"},
       "model lookup failed"},
      {"interrupted after its tools ran",
       {user_event("u"), calling({"a"}), tool_result_event("a"), interruption_event(), user_event("v")},
       {"user", "assistant(a)", "tool a", "assistant", "user"},
       interrupted},
      {"interrupted before its calls ran",
       {user_event("u"), calling({"a"}), tool_call_event("a"), interruption_event(), user_event("v")},
       {"user", "assistant", "user"},
       interrupted},
      {"stopped at the tool-loop limit",
       {user_event("u"), calling({"a"}), tool_result_event("a"), calling({"b"}), tool_result_event("b"),
        error_event("assistant exceeded the maximum tool loop iterations"), user_event("v")},
       {"user", "assistant(a)", "tool a", "assistant(b)", "tool b", "assistant", "user"},
       "assistant exceeded the maximum tool loop iterations"},
      {"ended without a record",
       {user_event("u"), calling({"a"}), tool_result_event("a"), user_event("v")},
       {"user", "assistant(a)", "tool a", "assistant", "user"},
       "[reply not kept in this history]"},
      {"an error after an answer needs no closing",
       {user_event("u"), reply_event("done"), error_event("later"), user_event("v")},
       {"user", "assistant", "user"},
       "done"},
      {"the latest error closes the turn",
       {user_event("u"), error_event("first"), calling({"a"}), tool_result_event("a"), error_event("second"),
        user_event("v"), error_event("third")},
       {"user", "assistant(a)", "tool a", "assistant", "user"},
       "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto history = top_level_history(c.events);
    EXPECT_EQ(shape(history), c.sent);
    EXPECT_TRUE(paired(history));
    const auto closing = std::find_if(history.begin(), history.end(), [](const ChatMessage& m) {
      return m.role == ChatRole::Assistant && !m.tool_calls;
    });
    ASSERT_NE(closing, history.end());
    EXPECT_EQ(closing->content, c.closing);
  }
}

// Whether user and assistant turns alternate, as strict chat templates
// demand: no user message after a tool result or another user message.
bool alternates(const std::vector<ChatMessage>& history) {
  for (std::size_t i = 1; i < history.size(); ++i) {
    if (history[i].role != ChatRole::User) continue;
    const ChatMessage& before = history[i - 1];
    if (before.role != ChatRole::Assistant || before.tool_calls) return false;
  }
  return true;
}

TEST(ChatHistoryAlternation, PinnedUserMessagesBeforeTheWindowKeepAnAnswerEach) {
  // 150 turns of five events; pruned to the window, the early turns keep
  // their user messages (and a failed one its error) without the replies.
  std::vector<SessionEvent> events;
  for (int turn = 0; turn < 150; ++turn) {
    const std::string n = std::to_string(turn);
    events.push_back(user_event("u" + n));
    events.push_back(calling({"c" + n}));
    events.push_back(tool_call_event("c" + n));
    events.push_back(tool_result_event("c" + n));
    events.push_back(turn == 3 ? error_event("failed " + n) : reply_event("answer " + n));
  }
  const auto history = top_level_history(events);
  EXPECT_TRUE(alternates(history));
  EXPECT_TRUE(paired(history));
  ASSERT_GE(history.size(), 4u);
  EXPECT_EQ(history[0], user_message("u0"));
  EXPECT_EQ(history[1], assistant_message("[reply not kept in this history]"));
  EXPECT_EQ(history[7], assistant_message("failed 3"));
  EXPECT_EQ(history.back(), assistant_message("answer 149"));
}

TEST(ChatHistoryWindow, MovesInStepsOf100Events) {
  std::vector<SessionEvent> events;
  std::vector<std::size_t> before;
  for (std::size_t n = 1; n <= 1000; ++n) {
    events.push_back(prunable_event(n));
    const std::vector<std::size_t> kept = chat_window_positions(events);
    SCOPED_TRACE(n);
    if (n <= 400) {
      ASSERT_EQ(kept.size(), n);
    } else {
      ASSERT_GE(kept.size(), 300u);
      ASSERT_LT(kept.size(), 400u);
      ASSERT_EQ(kept.front() % 100, 0u);
    }
    // Until the window moves on, each selection begins as the one before.
    if (!before.empty() && kept.front() == before.front()) {
      ASSERT_TRUE(std::equal(before.begin(), before.end(), kept.begin()));
    }
    before = kept;
  }
  // The output chunks neither count nor stay; the pinned events stay.
  std::vector<SessionEvent> mixed{user_event("first")};
  for (std::size_t i = 0; i < 450; ++i) {
    mixed.push_back(prunable_event(i));
    mixed.push_back(output_chunk_event());
  }
  const std::vector<std::size_t> kept = chat_window_positions(mixed);
  ASSERT_EQ(kept.size(), 352u);
  EXPECT_EQ(kept[0], 0u);
  EXPECT_EQ(kept[1], 199u);
}

TEST(PlainServerCallIds, EveryIdIsNineLettersAndDigitsAndUniqueInTheRequest) {
  const std::string long_id = "0123456789abcdef0123456789abcdef";
  const auto exchange = [](const std::vector<std::string>& ids) {
    std::vector<SessionEvent> events{calling(ids)};
    for (const auto& id : ids) events.push_back(tool_result_event(id));
    events.push_back(reply_event("done"));
    return events;
  };
  std::vector<SessionEvent> events{user_event("u")};
  for (const auto& ids : std::vector<std::vector<std::string>>{
           {"a1B2c3D4e"}, {long_id, "call_7"}, {"a1B2c3D4e"}, {long_id}, {"x"}, {"call_7", "x1"}}) {
    for (auto& event : exchange(ids)) events.push_back(std::move(event));
    events.push_back(user_event("next"));
  }
  const auto history = top_level_history(events);
  auto fitted = history;
  fit_call_ids_for_plain_server(fitted);
  // The same history gives the same ids again.
  auto again = history;
  fit_call_ids_for_plain_server(again);
  EXPECT_EQ(fitted, again);

  std::set<std::string> ids;
  std::size_t calls = 0;
  for (std::size_t i = 0; i < fitted.size(); ++i) {
    const ChatMessage& m = fitted[i];
    if (m.role == ChatRole::Tool) {
      ASSERT_TRUE(m.tool_call_id);
      EXPECT_TRUE(ids.contains(*m.tool_call_id)) << *m.tool_call_id;
      continue;
    }
    for (const auto& call : m.tool_calls.value_or(std::vector<ChatToolCall>{})) {
      EXPECT_TRUE(call.id.size() == 9 &&
                  std::all_of(call.id.begin(), call.id.end(),
                              [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
          << call.id;
      ids.insert(call.id);
      ++calls;
    }
    // Only the ids change.
    ChatMessage original = history[i];
    ChatMessage changed = m;
    original.tool_calls.reset();
    changed.tool_calls.reset();
    EXPECT_EQ(changed, original);
  }
  EXPECT_EQ(calls, 8u);
  EXPECT_EQ(ids.size(), 8u);
  // An id of the form stays the first time it is used.
  ASSERT_TRUE(fitted[1].tool_calls && fitted[10].tool_calls);
  EXPECT_EQ((*fitted[1].tool_calls)[0].id, "a1B2c3D4e");
  EXPECT_NE((*fitted[10].tool_calls)[0].id, "a1B2c3D4e");
}

TEST(ChatHistoryPairing, TheEventWindowBeginsAtTheCallsOfAResultItKeeps) {
  // One reply with 200 parallel reads: the last 399 events besides the
  // user message would begin after the reply, with the results alone.
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back("r" + std::to_string(i));
  std::vector<SessionEvent> events{user_event("read them all"), calling(ids)};
  for (const auto& id : ids) events.push_back(tool_call_event(id));
  for (const auto& id : ids) events.push_back(tool_result_event(id));
  const auto kept = chat_kept_positions(events, 400);
  EXPECT_EQ(kept.size(), events.size());
  const auto history = top_level_history(events);
  ASSERT_EQ(history.size(), 202u);
  EXPECT_EQ(history[1].tool_calls->size(), 200u);
  EXPECT_TRUE(paired(history));

  // A window that begins inside a recursive call's results reaches back to
  // the outer call, whose result comes after the inner ones.
  const ExecutionTrace inner{"tree", "rcall_1", {}, 1};
  std::vector<SessionEvent> nested{user_event("u"), calling({"outer"}), tool_call_event("outer"),
                                   user_event("child", inner), calling({"inner"})};
  for (std::size_t i = 0; i < 6; ++i) nested.push_back(prunable_event(i));
  nested.push_back(tool_result_event("inner"));
  nested.push_back(tool_result_event("outer"));
  // Limit 5: two user messages pinned, three recent places from "prunable 4".
  EXPECT_EQ(chat_kept_positions(nested, 5),
            (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // Without the outer result, only the inner exchange is reached.
  nested.pop_back();
  EXPECT_EQ(chat_kept_positions(nested, 5), (std::vector<std::size_t>{0, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(ChatHistoryPairing, TheKeptWindowBeginsAtTheCallsOfAResultItKeeps) {
  // A total of 1000 bytes to fit: nothing to shrink (no result of 2001
  // bytes), and a window of 900 bytes would begin at result "a".
  const std::vector<SessionEvent> events{
      user_event(bytes_of(400)),
      reply_event(bytes_of(100), {{"a", "read_file", {}}, {"b", "read_file", {}}, {"c", "read_file", {}}}),
      tool_result_event("a", bytes_of(300)), tool_result_event("b", bytes_of(300)),
      tool_result_event("c", bytes_of(300))};
  const auto history = build_chat_history_for_scope(events, ChatScope::TopLevel, 1000);
  EXPECT_EQ(shape(history),
            (std::vector<std::string>{"user", "assistant(a,b,c)", "tool a", "tool b", "tool c"}));
  EXPECT_EQ(history[0], user_message("[1 earlier messages truncated to fit context window]"));
  EXPECT_EQ(history[1].content, bytes_of(100));
}

TEST(ChatHistoryBudget, ShrinksToTheTotalItIsToFit) {
  // 30 reads of a large file: 30 results cut to 16016 bytes, 480480 in all,
  // which the default leaves alone but a limit of 440000 does not.
  std::vector<SessionEvent> events{user_event("read the lockfile"), calling(call_ids(30))};
  for (int i = 0; i < 30; ++i) events.push_back(tool_result_event("c" + std::to_string(i), bytes_of(20000)));
  const auto total = [](const std::vector<ChatMessage>& history) {
    std::size_t bytes = 0;
    for (const auto& m : history) bytes += m.content.size();
    return bytes;
  };
  EXPECT_EQ(total(top_level_history(events)), 480497u);

  const auto history = build_chat_history_for_scope(events, ChatScope::TopLevel, 440000);
  ASSERT_EQ(history.size(), 32u);
  EXPECT_LT(total(history), 300001u);
  // The oldest 12 results give way: 480497 − 12 × (16016 − 65) = 289085.
  for (std::size_t i = 2; i < 14; ++i) EXPECT_EQ(history[i].content, placeholder(16016)) << i;
  for (std::size_t i = 14; i < 32; ++i) EXPECT_EQ(history[i].content.size(), 16016u) << i;

  // A small limit is the target itself.
  const auto small = build_chat_history_for_scope(events, ChatScope::TopLevel, 100000);
  EXPECT_LE(total(small), 100000u);
  EXPECT_TRUE(paired(small));
}

// As the compaction of the log and the history prune, with tool exchanges
// among the events: a kept result keeps its call, and the selection made
// one event at a time still never drops what it keeps.
TEST(CompactionSelection, NeverBeginsInsideAToolExchange) {
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    const std::size_t limit = 1 + random() % 12;
    const std::size_t length = random() % 60;
    std::vector<SessionEvent> events;
    std::vector<std::string> open;
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned pick_kind = random() % 12;
      const std::string n = std::to_string(i);
      if (pick_kind == 0) {
        events.push_back(user_event(n));
        open.clear();
      } else if (pick_kind < 3 && open.empty()) {
        std::vector<std::string> ids;
        for (unsigned k = 0; k <= random() % 3; ++k) ids.push_back(n + "_" + std::to_string(k));
        events.push_back(calling(ids));
        open = ids;
      } else if (pick_kind < 6 && !open.empty()) {
        events.push_back(tool_result_event(open.back()));
        open.pop_back();
      } else if (pick_kind == 6) {
        events.push_back(output_chunk_event());
      } else {
        events.push_back(prunable_event(i));
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::size_t> chat = chat_kept_positions(events, limit);
    const std::set<std::size_t> chat_set(chat.begin(), chat.end());
    // Each kept result's call is kept, and so is everything between them.
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto* result = std::get_if<SessionEvent::ToolResult>(&events[i].value);
      if (result == nullptr || !chat_set.contains(i)) continue;
      std::size_t at = i;
      while (at > 0) {
        --at;
        const auto* reply = std::get_if<SessionEvent::AssistantMessage>(&events[at].value);
        if (reply != nullptr && !reply->tool_calls.empty()) break;
      }
      for (std::size_t j = at; j < i; ++j) {
        if (events[j].kind_name() != "tool_output_chunk") {
          EXPECT_TRUE(chat_set.contains(j)) << j << " for " << i;
        }
      }
    }
    const auto history = build_chat_history_for_scope(events, ChatScope::TopLevel);
    EXPECT_TRUE(paired(history));

    expect_compaction_keeps(events, limit, chat);
  }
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
