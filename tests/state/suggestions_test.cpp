/*
 * Exercises the suggestion store against a real database that each fixture test gets fresh, so
 * table-wide counts and single-row queries see only that test's rows. Suggestions go in through
 * suggest_memory or suggest_skill, show up in the lists while pending, and leave them by being
 * resolved or expired. Returned records are compared with what raw SQL on a separate connection
 * finds, since the two can differ. The same raw access plants old or unreadable times that the
 * store's own calls offer no way to set.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ids/ids.hpp"
#include "skills/skills.hpp"
#include "sqlite/sqlite.hpp"
#include "state/memory_store.hpp"
#include "state/record_json_value.hpp"
#include "state/suggestion_store.hpp"
#include "state_fixture.hpp"

namespace kelvane::state {
namespace {

// The suggest calls take no time argument, so tests of expiry and list order rewrite created_at
// after the insert.
class SuggestionsTest : public StateTest {
 protected:
  /// Backdates a suggestion's created_at by `days` days (in stored form).
  void backdate(const std::string& table, const std::string& id, int days) {
    auto conn = state_.connect();
    // A table name cannot be a bound parameter, hence two fixed statements; any value other than
    // "memory" picks the skill table. An id that matches no row updates nothing and raises no
    // failure here.
    auto stmt =
        conn.prepare(table == "memory" ? "UPDATE memory_suggestions SET created_at = ?2 WHERE id = ?1"
                                       : "UPDATE skill_suggestions SET created_at = ?2 WHERE id = ?1");
    stmt.bind(1, id);
    // The value must have the same text form as the stored times for the store to read it back; 8
    // days becomes 192 hours before now.
    stmt.bind(2, format_datetime(time::now_utc() - std::chrono::hours(24 * days)));
    stmt.run();
  }
};

// Letters are lowered and an inner space becomes a hyphen, but a trailing "!" leaves no hyphen
// behind, so "/My Skill!" ends as "my-skill".
TEST(SanitizeSkillId, MapsAndRefuses) {
  EXPECT_EQ(skills::sanitize_skill_id("/My Skill!"), "my-skill");
  // The two bytes of the accented letter are outside ASCII and vanish at the end, again without a
  // trailing hyphen.
  EXPECT_EQ(skills::sanitize_skill_id("caf\xC3\xA9"), "caf");
  EXPECT_EQ(skills::sanitize_skill_id("  a_b-9 "), "a_b-9");
  // The two messages tell apart an id with nothing left once slashes go from one whose characters
  // are all replaced or dropped.
  EXPECT_EQ(error_text([] { skills::sanitize_skill_id("///"); }), "skill id cannot be empty");
  EXPECT_EQ(error_text([] { skills::sanitize_skill_id("?!."); }),
            "skill id cannot be empty after sanitization");
}

TEST_F(SuggestionsTest, SameMemoryWhilePendingReturnsTheFirst) {
  // The target "agent" is stored as "memory", and both content and reason are trimmed, which is
  // why the second call below counts as a duplicate.
  const auto first = state_.suggestions().suggest_memory("agent", "  uses ninja  ", std::string(" because "));
  EXPECT_TRUE(ids::has_id_form(first.id, "msug_"));
  EXPECT_EQ(first.target, "memory");
  EXPECT_EQ(first.content, "uses ninja");
  EXPECT_EQ(first.reason, "because");
  EXPECT_EQ(first.status, "pending");
  const auto second = state_.suggestions().suggest_memory("memory", "uses ninja", std::string("other"));
  // Whole records are equal, so the duplicate keeps the reason "because" and the new "other" is
  // dropped.
  EXPECT_EQ(second, first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_suggestions"), 1);

  // The last two arguments are the character limits for the user and memory targets, in that
  // order. Once rejected, the row no longer blocks the same content, so the next call creates a
  // new id.
  state_.suggestions().resolve_memory_suggestion(first.id, Resolution::Reject, 1500, 2500);
  const auto third = state_.suggestions().suggest_memory("memory", "uses ninja", std::nullopt);
  EXPECT_NE(third.id, first.id);
  EXPECT_EQ(third.status, "pending");
}

TEST_F(SuggestionsTest, BlankReasonIsNullInJson) {
  const auto s = state_.suggestions().suggest_memory("user", "x", std::string("   "));
  EXPECT_EQ(s.reason, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_suggestions WHERE reason IS NULL"), 1);
  // The key stays in the JSON with a null value instead of being left out.
  EXPECT_TRUE(to_json_value(s)["reason"].is_null());
  EXPECT_NE(to_compact_json(s).find(R"("reason":null,"status":"pending")"), std::string::npos);
}

TEST_F(SuggestionsTest, RefusalsComeInOrderAndStoreNothing) {
  struct Case {
    const char* name;
    const char* skill_id;
    const char* title;
    const char* content;
    const char* message;
  };
  // Each case also breaks the rules checked after the one it names: "!!" comes with an empty title
  // and content, yet the id error wins. The order is id, title, content.
  const Case cases[] = {
      {"bad id before empty title", "!!", "", "", "skill id cannot be empty after sanitization"},
      {"empty title before empty content", "x", " ", "", "skill suggestion title cannot be empty"},
      {"empty content", "x", "t", " ", "skill suggestion content cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        error_text([&] { state_.suggestions().suggest_skill(c.skill_id, c.title, c.content, std::nullopt); }),
        c.message);
  }
  EXPECT_EQ(error_text([&] { state_.suggestions().suggest_memory("nope", "x", std::nullopt); }),
            "unsupported memory target 'nope', expected 'user' or 'memory'");
  EXPECT_EQ(error_text([&] { state_.suggestions().suggest_memory("user", " ", std::nullopt); }),
            "memory suggestion content cannot be empty");
  // The sum is zero only if neither table received a row from any refused call.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM memory_suggestions") + count("SELECT COUNT(*) FROM skill_suggestions"), 0);
}

TEST_F(SuggestionsTest, SameSkillWhilePendingKeepsFirstTitle) {
  const auto first = state_.suggestions().suggest_skill("/My Skill!", "First", "body", std::nullopt);
  EXPECT_TRUE(ids::has_id_form(first.id, "ssug_"));
  EXPECT_EQ(first.skill_id, "my-skill");
  // The match is on the cleaned id and trimmed content: "/My Skill!" and "my-skill" agree, as do
  // "body" and " body ". Title and reason play no part.
  const auto second = state_.suggestions().suggest_skill("my-skill", "Second", " body ", std::string("r"));
  EXPECT_EQ(second, first);
  EXPECT_EQ(second.title, "First");
}

// Every insert that hands back the stored duplicate instead: a stored time
// that does not read is taken as now by a memory entry and a skill
// suggestion, and fails a memory suggestion.
TEST_F(SuggestionsTest, DuplicateWithAnUnreadableStoredTime) {
  // A common shape for three different record types, so one loop can check them all.
  struct Stored {
    std::string id;
    time::Timestamp created_at;
  };
  struct Case {
    const char* name;
    // Called once to insert and again to hit the duplicate, so it must pass identical values every
    // time.
    std::function<Stored()> add;
    const char* damage;
    bool reads_as_now;
  };
  const Case cases[] = {
      {"memory entry",
       [&] {
         const auto e = state_.memory().add_memory("user", "likes tea", 1500);
         return Stored{e.id, e.created_at};
       },
       "UPDATE memory_entries SET created_at = 'garbage', updated_at = 'garbage'", true},
      {"memory suggestion",
       [&] {
         const auto s = state_.suggestions().suggest_memory("user", "likes tea", std::nullopt);
         return Stored{s.id, s.created_at};
       },
       "UPDATE memory_suggestions SET created_at = 'garbage'", false},
      {"skill suggestion",
       [&] {
         const auto s = state_.suggestions().suggest_skill("tea", "Tea", "brew it", std::nullopt);
         return Stored{s.id, s.created_at};
       },
       "UPDATE skill_suggestions SET created_at = 'garbage'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored first = c.add();
    exec(c.damage);
    // Taken before the second add, so a time read as now must fall between this and the clock
    // after the call.
    const auto before = time::now_utc();
    if (c.reads_as_now) {
      const Stored again = c.add();
      EXPECT_EQ(again.id, first.id);
      EXPECT_GE(again.created_at, before);
      EXPECT_LE(again.created_at, time::now_utc());
    } else {
      // Searching backwards from position 0 makes this a prefix test, so the outermost message
      // must begin this way while causes may follow it.
      EXPECT_EQ(error_text(c.add).rfind("invalid stored time `garbage`", 0), 0u) << error_text(c.add);
    }
  }
  // One row per table shows that the second add inserted nothing, even where it threw.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_suggestions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_suggestions"), 1);
}

TEST_F(SuggestionsTest, ApplyingAddsMemoryAndFullTargetKeepsItPending) {
  const auto s = state_.suggestions().suggest_memory("user", "likes tea", std::nullopt);
  const auto entry = state_.suggestions().resolve_memory_suggestion(s.id, Resolution::Apply, 1500, 2500);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->content, "likes tea");
  EXPECT_TRUE(state_.suggestions().list_memory_suggestions().empty());
  // Rejecting it later leaves the entry.
  state_.suggestions().resolve_memory_suggestion(s.id, Resolution::Reject, 1500, 2500);
  EXPECT_EQ(text("SELECT status FROM memory_suggestions"), "rejected");
  EXPECT_EQ(state_.memory().list_memory().size(), 1u);

  // Twelve characters exceed the user limit of 5 passed below, so applying must fail whatever is
  // already stored.
  const auto big = state_.suggestions().suggest_memory("user", "far too long", std::nullopt);
  EXPECT_EQ(
      error_text([&] { state_.suggestions().resolve_memory_suggestion(big.id, Resolution::Apply, 5, 2500); }),
      "memory target 'user' would exceed its 5 character limit");
  // Stops the test here if the list is empty, because the next line indexes its first element.
  ASSERT_EQ(state_.suggestions().list_memory_suggestions().size(), 1u);
  EXPECT_EQ(state_.suggestions().list_memory_suggestions()[0].id, big.id);
  EXPECT_EQ(state_.memory().list_memory().size(), 1u);
  EXPECT_EQ(
      error_text([&] { state_.suggestions().resolve_memory_suggestion("msug_x", Resolution::Apply, 1, 1); }),
      "memory suggestion 'msug_x' not found");
}

// The mark and the entry go in together: a refused entry leaves the
// suggestion pending, to be applied once there is room.
TEST_F(SuggestionsTest, ARefusedApplyLeavesTheSuggestionPendingAndNoEntry) {
  // Seventeen characters: too many for the memory limit of 5, well within the 2500 used on the
  // retry. The user limit of 1500 has no bearing on this target.
  const auto s = state_.suggestions().suggest_memory("memory", "builds with ninja", std::nullopt);
  EXPECT_EQ(
      error_text([&] { state_.suggestions().resolve_memory_suggestion(s.id, Resolution::Apply, 1500, 5); }),
      "memory target 'memory' would exceed its 5 character limit");
  EXPECT_EQ(text("SELECT status FROM memory_suggestions"), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 0);

  const auto entry = state_.suggestions().resolve_memory_suggestion(s.id, Resolution::Apply, 1500, 2500);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->content, "builds with ninja");
  EXPECT_EQ(text("SELECT status FROM memory_suggestions"), "applied");
}

TEST_F(SuggestionsTest, ResolvingASkillReturnsItAsItWas) {
  const auto s = state_.suggestions().suggest_skill("x", "t", "c", std::nullopt);
  const auto resolved = state_.suggestions().resolve_skill_suggestion(s.id, Resolution::Apply);
  // The returned record is the state before the change, while the row itself already says
  // "applied".
  EXPECT_EQ(resolved.status, "pending");
  EXPECT_EQ(text("SELECT status FROM skill_suggestions"), "applied");
  // Ids are looked up exactly, without trimming, and the message quotes the id as given, leading
  // space included.
  EXPECT_EQ(error_text([&] { state_.suggestions().resolve_skill_suggestion(" " + s.id, Resolution::Apply); }),
            "skill suggestion ' " + s.id + "' not found");
}

TEST_F(SuggestionsTest, ExpiryTurnsOldPendingIntoExpiredAcrossBothTables) {
  const auto old_memory = state_.suggestions().suggest_memory("user", "old", std::nullopt);
  const auto recent = state_.suggestions().suggest_memory("user", "recent", std::nullopt);
  const auto applied = state_.suggestions().suggest_memory("user", "applied", std::nullopt);
  const auto old_skill = state_.suggestions().suggest_skill("s", "t", "c", std::nullopt);
  // With a limit of 7 days, 8 is stale and 6 is not. One stale row in each table gives the
  // expected total of 2.
  backdate("memory", old_memory.id, 8);
  backdate("memory", recent.id, 6);
  backdate("skill", old_skill.id, 8);
  // Resolved before it is aged to 30 days, to show that expiry touches pending rows only and
  // leaves the rejected status alone.
  state_.suggestions().resolve_memory_suggestion(applied.id, Resolution::Reject, 1500, 2500);
  backdate("memory", applied.id, 30);
  EXPECT_EQ(state_.suggestions().expire_stale_suggestions(7), 2u);
  const auto pending = state_.suggestions().list_memory_suggestions();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, recent.id);
  EXPECT_TRUE(state_.suggestions().list_skill_suggestions().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_suggestions WHERE status = 'rejected'"), 1);
  // Extreme day counts neither overflow nor fail.
  EXPECT_EQ(state_.suggestions().expire_stale_suggestions(INT64_MAX), 0u);
  // Only the six-day-old suggestion is still pending; the largest count spares it and the smallest
  // expires it.
  EXPECT_EQ(state_.suggestions().expire_stale_suggestions(INT64_MIN), 1u);
}

TEST_F(SuggestionsTest, ListsAreOldestFirst) {
  const auto a = state_.suggestions().suggest_memory("user", "a", std::nullopt);
  const auto b = state_.suggestions().suggest_memory("user", "b", std::nullopt);
  // Moves the second insert a day before the first, so insertion order would give a, b and only
  // sorting by created_at gives b, a.
  backdate("memory", b.id, 1);
  const auto list = state_.suggestions().list_memory_suggestions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b.id);
  EXPECT_EQ(list[1].id, a.id);
}

}  // namespace
}  // namespace kelvane::state
