/*
 * Checks the memory store from adding to forgetting, along with the free functions that normalise
 * a target, render entries and write them as JSON. Store tests go through the fixture's state_,
 * where entries pass through trimming, a duplicate check and a character budget before they can be
 * listed, forgotten or joined into a snapshot. Rendering applies its own limit, so it is tested
 * separately with entries built by hand. Several expectations depend on the order in which entries
 * are added.
 */
#include <gtest/gtest.h>

#include "ids/ids.hpp"
#include "state/memory_store.hpp"
#include "state/record_json_value.hpp"
#include "state_fixture.hpp"

namespace kelvane::state {
namespace {

class MemoryTest : public StateTest {};

TEST(NormalizeTarget, AcceptsTrimmedNamesOnly) {
  EXPECT_EQ(normalize_target("  user \n"), "user");
  EXPECT_EQ(normalize_target("memory"), "memory");
  // "agent" is an alias that becomes "memory", so later tests can add under one name and read
  // under the other.
  EXPECT_EQ(normalize_target("agent"), "memory");
  EXPECT_EQ(error_text([] { normalize_target(" User "); }),
            "unsupported memory target 'User', expected 'user' or 'memory'");
}

TEST_F(MemoryTest, AddTrimsAndReturnsTheStoredEntryForADuplicate) {
  const auto first = state_.memory().add_memory("user", "  likes tea  ", 1500);
  EXPECT_TRUE(ids::has_id_form(first.id, "mem_"));
  EXPECT_EQ(first.content, "likes tea");
  EXPECT_EQ(first.created_at, first.updated_at);
  // Target and content are both trimmed before the lookup, so this finds the first entry.
  // Comparing whole records also shows that updated_at is not moved by a repeat.
  const auto again = state_.memory().add_memory(" user", "likes tea", 1500);
  EXPECT_EQ(again, first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 1);
  // The same text under another target is no duplicate.
  EXPECT_EQ(state_.memory().add_memory("agent", "likes tea", 1500).target, "memory");
  EXPECT_EQ(error_text([&] { state_.memory().add_memory("user", " \t ", 1500); }),
            "memory content cannot be empty");
}

TEST_F(MemoryTest, BudgetCountsCharactersOfTheWholeTarget) {
  state_.memory().add_memory("memory", "abcdef", 10);  // 6 characters stored
  // 6 + 5 = 11 is over the limit of 10, while the four characters added next land exactly on it.
  // The message names the normalised target, not "agent".
  EXPECT_EQ(error_text([&] { state_.memory().add_memory("agent", "vwxyz", 10); }),
            "memory target 'memory' would exceed its 10 character limit");
  EXPECT_NO_THROW(state_.memory().add_memory("memory", "wxyz", 10));  // exactly 10
  // Full target: even content it already holds is refused.
  EXPECT_EQ(error_text([&] { state_.memory().add_memory("memory", "wxyz", 10); }),
            "memory target 'memory' would exceed its 10 character limit");
  // Three two-byte letters use 3 of the budget, not 6.
  EXPECT_NO_THROW(state_.memory().add_memory("user", "\xC3\xA9\xC3\xA9\xC3\xA9", 3));
}

TEST_F(MemoryTest, ListGroupsByTargetNewestFirst) {
  state_.memory().add_memory("user", "u1", 100);
  state_.memory().add_memory("memory", "m1", 100);
  state_.memory().add_memory("memory", "m2", 100);
  const auto all = state_.memory().list_memory();
  ASSERT_EQ(all.size(), 3u);
  // Groups come out with memory before user although u1 was added first; inside a group the later
  // entry leads.
  EXPECT_EQ(all[0].content, "m2");
  EXPECT_EQ(all[1].content, "m1");
  EXPECT_EQ(all[2].content, "u1");
  EXPECT_EQ(state_.memory().list_memory(std::string("agent")).size(), 2u);
}

TEST_F(MemoryTest, ForgetMatchesLiterallyIgnoringAsciiCase) {
  state_.memory().add_memory("user", "Uses VIM daily", 1000);
  state_.memory().add_memory("user", "100% sure", 1000);
  state_.memory().add_memory("user", "snake_case names", 1000);
  state_.memory().add_memory("user", "plain", 1000);
  EXPECT_EQ(state_.memory().forget_memory("user", "vim"), 1u);
  // In SQL LIKE a bare % would match the three entries left at this point; a count of 1 shows it
  // is taken as plain text.
  EXPECT_EQ(state_.memory().forget_memory("user", "%"), 1u);
  EXPECT_EQ(state_.memory().forget_memory("user", "e_c"), 1u);
  EXPECT_EQ(state_.memory().forget_memory("user", "zzz"), 0u);
  EXPECT_EQ(state_.memory().list_memory()[0].content, "plain");
  EXPECT_EQ(error_text([&] { state_.memory().forget_memory("user", "  "); }),
            "forget substring cannot be empty");
}

TEST(RenderMemoryTarget, StopsAtFirstEntryThatDoesNotFit) {
  auto entry = [](std::string content) {
    MemoryEntry e;
    e.content = std::move(content);
    return e;
  };
  // The count is 9 + 8 = 17, so the separator line between entries is not charged to the limit.
  EXPECT_EQ(render_memory_target("USER PROFILE", {entry("123456789"), entry("12345678")}, 1500),
            "USER PROFILE [17/1500 chars]\n123456789\n---\n12345678");
  EXPECT_EQ(render_memory_target("MEMORY", {entry("toolong"), entry("a")}, 3), "");
  // "ab" uses 2 of 3 and "cd" would make 4, so rendering ends there. "e" would still fit but is
  // not tried, which keeps the output an unbroken run from the front.
  EXPECT_EQ(render_memory_target("MEMORY", {entry("ab"), entry("cd"), entry("e")}, 3),
            "MEMORY [2/3 chars]\nab");
  EXPECT_EQ(render_memory_target("MEMORY", {}, 3), "");
}

TEST_F(MemoryTest, SnapshotJoinsNonEmptyBlocks) {
  EXPECT_EQ(state_.memory().memory_snapshot(1500, 2500), "");
  state_.memory().add_memory("memory", "note", 100);
  EXPECT_EQ(state_.memory().memory_snapshot(1500, 2500), "MEMORY [4/2500 chars]\nnote");
  state_.memory().add_memory("user", "name", 100);
  // The user block leads even though its entry was added later, the reverse of the group order in
  // list_memory.
  EXPECT_EQ(state_.memory().memory_snapshot(1500, 2500),
            "USER PROFILE [4/1500 chars]\nname\n\nMEMORY [4/2500 chars]\nnote");
}

TEST_F(MemoryTest, JsonFormsOfAnEntry) {
  MemoryEntry e{"mem_1", "user", "x", parse_datetime("2025-03-01T09:05:07Z"),
                parse_datetime("2025-03-01T09:05:07.250Z")};
  EXPECT_EQ(to_compact_json(e),
            R"({"id":"mem_1","target":"user","content":"x","created_at":"2025-03-01T09:05:07Z",)"
            R"("updated_at":"2025-03-01T09:05:07.250Z"})");
  // Here the keys are sorted because nlohmann::json keeps objects in a sorted map; the compact
  // form above keeps the record's own order.
  EXPECT_EQ(to_json_value(e).dump(),
            R"({"content":"x","created_at":"2025-03-01T09:05:07Z","id":"mem_1","target":"user",)"
            R"("updated_at":"2025-03-01T09:05:07.250Z"})");
}

}  // namespace
}  // namespace kelvane::state
