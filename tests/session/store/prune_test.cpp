/*
 * Checks which events of a long session are kept for the chat view, expressed as positions in the
 * full event list. Output chunks are dropped first; pinned events are then kept wherever they
 * stand, and the space they leave under the limit goes to the most recent events. Events carry
 * their position as text, so a wrong choice shows up as a wrong number. The last test fixes which
 * kinds count as pinned, the rule on which the others rely.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/store/chat_history.hpp"
#include "store_fixture.hpp"

namespace kelvane::session {
namespace {

using namespace store_testing;

// Events named by their position, so a kept list reads as positions.
std::vector<SessionEvent> numbered(std::size_t n, auto make) {
  std::vector<SessionEvent> events;
  for (std::size_t i = 0; i < n; ++i) events.push_back(make(i));
  return events;
}

// The end is excluded: range(110, 500) holds 390 positions, the last being 499.
std::vector<std::size_t> range(std::size_t from, std::size_t to) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(Prune, KeepsShortListsWholeWithoutOutputChunks) {
  EXPECT_TRUE(chat_kept_positions({}, 400).empty());
  const auto replies = numbered(400, [](std::size_t i) { return reply(std::to_string(i)); });
  EXPECT_EQ(chat_kept_positions(replies, 400), range(0, 400));

  // Output chunks never count towards the limit and are never kept.
  auto with_chunks = replies;
  // Inserting a chunk at 10 moves the replies from there on up by one, to 11 through 400, and the
  // second chunk lands at 401. All 400 replies still fit the limit.
  with_chunks.insert(with_chunks.begin() + 10, chunk("x"));
  with_chunks.push_back(chunk("y"));
  auto expected = range(0, 10);
  const auto rest = range(11, 401);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(chat_kept_positions(with_chunks, 400), expected);
}

TEST(Prune, KeepsPinnedEventsAndTheMostRecentOthersEachOnce) {
  // 500 events, a user message every 50th: the 10 user messages and the
  // last 390 events; the user messages among those appear once, in place.
  const auto events = numbered(
      500, [](std::size_t i) { return i % 50 == 0 ? user(std::to_string(i)) : reply(std::to_string(i)); });
  const auto kept = chat_kept_positions(events, 400);
  // Pinned events inside the recent part use up its places instead of making room for older ones.
  // The seven user messages from 150 to 450 lie among the last 390 events, so only 0, 50 and 100
  // are added: 393 events, not 400.
  std::vector<std::size_t> expected{0, 50, 100};
  const auto recent = range(110, 500);
  expected.insert(expected.end(), recent.begin(), recent.end());
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(kept.size(), 393u);

  const auto pruned = prune_events_for_chat(events, 400);
  ASSERT_EQ(pruned.size(), kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(pruned[k], events[kept[k]]);
}

TEST(Prune, KeepsOnlyPinnedEventsWhenTheyReachTheLimit) {
  // The 450 user messages at even positions already exceed the limit of 400, so nothing is left
  // for recent events. The limit does not cut pinned events: all 450 stay.
  const auto events = numbered(900, [](std::size_t i) {
    if (i % 2 == 0) return user(std::to_string(i));
    if (i % 3 == 0) return chunk("c");
    return summary(std::to_string(i));
  });
  std::vector<std::size_t> evens;
  for (std::size_t i = 0; i < 900; i += 2) evens.push_back(i);
  EXPECT_EQ(chat_kept_positions(events, 400), evens);
}

TEST(Prune, PinsTheTenKindsThatMustNotBeForgotten) {
  const auto t = time_at(0);
  // An event marked false can still be kept as a recent one, except for an output chunk, which is
  // dropped in any case.
  const std::vector<std::pair<SessionEvent, bool>> cases{
      {user("u"), true},
      {SessionEvent::ContextHandleCreated{t, "ctx_1", "file", 1, {}, std::nullopt, {}}, true},
      {SessionEvent::ModelChanged{t, "a", std::nullopt, "b", std::nullopt}, true},
      {SessionEvent::InteractionModeChanged{t, {}, {}}, true},
      {SessionEvent::MemoryApplied{t, "mem_1", "user", "x"}, true},
      {SessionEvent::RepoProfileLoaded{t, "/r", "id", 0}, true},
      {SessionEvent::RepoProfileUpdated{t, "/r", "id", 0}, true},
      {SessionEvent::Error{t, "boom", std::nullopt}, true},
      {SessionEvent::TurnInterrupted{t, {}, std::nullopt}, true},
      {SessionEvent::SessionClosed{t, "quit"}, true},
      {reply("r"), false},
      {chunk("c"), false},
      {summary("s"), false},
      {SessionEvent::QueuedPrompt{t, "q"}, false},
  };
  for (const auto& [event, pinned] : cases) {
    SCOPED_TRACE(std::string(event.kind_name()));
    EXPECT_EQ(is_pinned_event(event), pinned);
  }
}

}  // namespace
}  // namespace kelvane::session
