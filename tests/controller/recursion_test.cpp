/*
 * Covers the two halves of recursive calls: the budget that admits or refuses a child, and the
 * prompt a child receives. The budget keeps one total and a count per parent key. A call is noted
 * before it counts against both, and reclaiming gives it back. The prompt tests compare the full
 * text, including how long handle payloads are cut.
 */
#include "controller/recursion.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelvane::controller {
namespace {

// Records `times` calls that must all be admitted. A fatal failure leaves only this helper, so the
// calling test carries on with fewer calls recorded than it expects.
void note(RecursionBudget& budget, std::string_view key, int times) {
  for (int i = 0; i < times; ++i) ASSERT_TRUE(budget.note_recursive_call(key)) << key << " call " << i;
}

// Two limits apply independently. The seventh call under root is refused although 14 of the total
// are left; after 6 + 6 + 6 + 2 = 20 the total refuses even a parent with no children yet. A
// refusal leaves the total unchanged.
TEST(RecursionBudget, SixChildrenPerParentAndTwentyInAll) {
  RecursionBudget budget;
  note(budget, "root", 6);
  EXPECT_FALSE(budget.note_recursive_call("root"));
  EXPECT_EQ(budget.total_calls(), 6u);
  note(budget, "rcall_a", 6);
  note(budget, "rcall_b", 6);
  note(budget, "rcall_c", 2);
  EXPECT_EQ(budget.total_calls(), 20u);
  // At the total, a key never seen is refused without being recorded.
  EXPECT_FALSE(budget.note_recursive_call("rcall_d"));
  EXPECT_EQ(budget.children_of("rcall_d"), std::nullopt);
  EXPECT_EQ(budget.total_calls(), 20u);
}

// With root at its limit of six, one reclaim opens exactly one place: the next call is admitted
// and the one after it is refused.
TEST(RecursionBudget, AFailedChildGivesItsCallBack) {
  RecursionBudget budget;
  note(budget, "root", 6);
  budget.reclaim_recursive_call("root");
  EXPECT_TRUE(budget.note_recursive_call("root"));
  EXPECT_FALSE(budget.note_recursive_call("root"));
}

// The total and the per-parent counts can drift apart: reclaiming for an unknown key takes the
// total from 1 to 0 while root still shows one child.
TEST(RecursionBudget, ReclaimingNeverGoesBelowZeroNorRecordsAKey) {
  RecursionBudget budget;
  budget.reclaim_recursive_call("root");
  EXPECT_EQ(budget.total_calls(), 0u);
  EXPECT_EQ(budget.children_of("root"), std::nullopt);
  note(budget, "root", 1);
  budget.reclaim_recursive_call("rcall_x");  // lowers only the total
  EXPECT_EQ(budget.total_calls(), 0u);
  EXPECT_EQ(budget.children_of("root"), 1u);
  EXPECT_EQ(budget.children_of("rcall_x"), std::nullopt);
}

TEST(RecursionBudget, UsageReportsWhatIsLeft) {
  RecursionBudget budget;
  note(budget, "root", 1);
  const session::ExecutionTrace child{"t", "rcall_a", std::nullopt, 1};
  // The values read as one call made, one level of depth left, five children left for root and 19
  // calls left in all.
  EXPECT_EQ(budget.usage_for(child, "root"), (session::RecursiveBudgetUsage{1, 1, 5, 19}));
  const session::ExecutionTrace no_depth{"t", std::nullopt, std::nullopt, std::nullopt};
  // A missing depth counts as 0, leaving both levels, and an unknown parent still has its six
  // children. The total is shared, so it stays at 19.
  EXPECT_EQ(budget.usage_for(no_depth, "rcall_unknown"), (session::RecursiveBudgetUsage{1, 2, 6, 19}));
  // Depth 7 lies beyond the limit of two. The remainder stops at zero instead of wrapping around
  // as an unsigned subtraction would.
  const session::ExecutionTrace too_deep{"t", "rcall_z", "rcall_y", 7};
  EXPECT_EQ(budget.usage_for(too_deep, "root").remaining_depth, 0u);
}

// The size is a fixed 12 whatever the payload, so the prompts show that the header prints the
// metadata and does not measure the payload.
context::ContextHandle handle(std::string id, nlohmann::json payload) {
  context::ContextHandle h;
  h.metadata.id = std::move(id);
  h.metadata.kind = context::ContextHandleKind::FileSpan;
  h.metadata.byte_size = 12;
  h.metadata.label = "src/a.rs:1-3";
  h.payload = std::move(payload);
  return h;
}

// The payload is printed as JSON indented by two, with keys in the library's sorted order: "path"
// comes out before "text" although it was given second. A string payload keeps its quotes.
TEST(RecursivePrompt, QueryExpectedShapeAndHandles) {
  const std::vector<context::ContextHandle> handles{handle("ctx_1", {{"text", "a"}, {"path", "p"}}),
                                                    handle("ctx_2", "plain")};
  EXPECT_EQ(build_recursive_prompt("Find the bug", std::string("a list"), handles, 1000),
            "Recursive child task.\n"
            "Query:\nFind the bug\n"
            "Expected output shape:\na list\n"
            "Selected context handles:\n"
            "\nHandle ctx_1 (file_span, 12 bytes, label: src/a.rs:1-3)\n"
            "{\n  \"path\": \"p\",\n  \"text\": \"a\"\n}\n"
            "\nHandle ctx_2 (file_span, 12 bytes, label: src/a.rs:1-3)\n"
            "\"plain\"\n"
            "\nAnswer concisely and stay focused on the selected handles.");
}

// An absent shape drops its heading, while an empty string keeps the heading followed by an empty
// line.
TEST(RecursivePrompt, WithoutHandlesOrExpectedShape) {
  EXPECT_EQ(build_recursive_prompt("q", std::nullopt, {}, 1000),
            "Recursive child task.\nQuery:\nq\nSelected context handles:\n"
            "\nAnswer concisely and stay focused on the selected handles.");
  EXPECT_EQ(build_recursive_prompt("q", std::string(), {}, 1000),
            "Recursive child task.\nQuery:\nq\nExpected output shape:\n\nSelected context handles:\n"
            "\nAnswer concisely and stay focused on the selected handles.");
}

TEST(RecursivePrompt, PayloadsLongerThanHalfTheLimitAreCutOnACharacterBoundary) {
  // "\"" + 8 bytes + "\"" is 10 bytes of JSON text.
  struct Case {
    const char* name;
    nlohmann::json payload;
    std::uint64_t limit;
    std::string want;
  };
  // Each payload may use limit / 2 bytes of its JSON text, rounded down. A limit of 20 allows 10
  // and keeps all of it; 18 and 19 both allow 9 and lose the closing quote. With limit 8 the cut
  // at byte 4 would split the first two-byte character, so it moves back to 3 and keeps only the
  // quote and "ab".
  const Case cases[] = {
      {"exactly half is kept", "abcdefgh", 20, "\"abcdefgh\""},
      {"one byte over is cut", "abcdefgh", 18, "\"abcdefgh\n\u2026[truncated]"},
      {"odd limits halve down", "abcdefgh", 19, "\"abcdefgh\n\u2026[truncated]"},
      {"a cut inside a character moves back", "ab\u00e9\u00e9", 8, "\"ab\n\u2026[truncated]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<context::ContextHandle> handles{handle("ctx_1", c.payload)};
    const std::string prompt = build_recursive_prompt("q", std::nullopt, handles, c.limit);
    // Isolates the payload: it begins right after the handle's header line and ends before the
    // blank line ahead of the closing instruction.
    const std::string head = "label: src/a.rs:1-3)\n";
    const auto start = prompt.find(head) + head.size();
    const auto end = prompt.find("\n\nAnswer concisely");
    EXPECT_EQ(prompt.substr(start, end - start), c.want);
  }
}

}  // namespace
}  // namespace kelvane::controller
