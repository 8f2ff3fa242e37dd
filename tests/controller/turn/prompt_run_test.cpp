/*
 * Checks two steps that prepare a prompt: turning a leading slash word into a skill invocation,
 * and choosing which earlier events the root scope sees while measuring the size of all of them.
 */
#include "controller/turn/prompt_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "time/timestamp.hpp"

namespace kelvane::controller {
namespace {

using E = session::SessionEvent;

TEST(SkillInvocation, AFirstSlashWordNamingAnInstalledSkillInvokesIt) {
  kelvane::testing::TempDir dir;
  // The skill has to exist before the lookup, because a slash word naming no installed skill, such
  // as "/missing", stays ordinary text.
  skills::create_skill(dir.path(), "review", std::nullopt, "# Review\nLook closely.\n");
  struct Case {
    std::string prompt;
    std::string sent;
    bool invoked;
  };
  // Blanks before the slash word and between it and the rest are dropped, but those at the end
  // stay: "  /review   fix it  " sends "fix it  ". When nothing follows the skill name, a fixed
  // sentence is sent instead. Without an invocation the prompt comes back unchanged.
  const std::vector<Case> cases = {
      {"/review check main.rs", "check main.rs", true},
      {"/review", "Use the review skill for this turn.", true},
      {"/review \t ", "Use the review skill for this turn.", true},
      {"  /review   fix it  ", "fix it  ", true},
      {"//review go", "go", true},
      {"/", "/", false},
      {"// go", "// go", false},
      {"please /review", "please /review", false},
      {"/missing do it", "/missing do it", false},
      {"", "", false},
      {"   ", "   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const SkillInvocation invocation = resolve_skill_invocation(dir.path(), c.prompt);
    EXPECT_EQ(invocation.prompt, c.sent);
    // An assertion, since skills[0] is read below.
    ASSERT_EQ(invocation.skills.size(), c.invoked ? 1u : 0u);
    if (c.invoked) {
      EXPECT_EQ(invocation.skills[0].id, "review");
    }
  }
}

TEST(PriorHistory, ChildScopeEventsAreHiddenFromTheRootButCounted) {
  const auto at = time::now_utc();
  auto traced = [](std::optional<std::uint8_t> depth) {
    return session::ExecutionTrace{"tree_1", std::nullopt, std::nullopt, depth};
  };
  const std::vector<E> events = {
      E::UserMessage{at, "root", traced(0)},
      E::UserMessage{at, "child", traced(1)},
      E::UserMessage{at, "deeper", traced(2)},
      E::UserMessage{at, "untraced", std::nullopt},
      E::UserMessage{at, "no depth", traced(std::nullopt)},
  };
  std::vector<std::string> visible;
  // Only a depth above 0 hides an event; a missing trace or depth counts as root.
  for (const auto& event : root_visible_events(events)) {
    visible.push_back(std::get<E::UserMessage>(event.value).content);
  }
  EXPECT_EQ(visible, (std::vector<std::string>{"root", "untraced", "no depth"}));

  // An empty list still counts its two brackets.
  EXPECT_EQ(serialized_event_bytes({}), 2u);
  std::string array = "[";
  // Five events need four commas: the array is longer than its bracket only from the second event
  // on.
  for (const auto& event : events) array += (array.size() > 1 ? "," : "") + event.to_json_text();
  array += "]";
  EXPECT_EQ(serialized_event_bytes(events), array.size());
}

}  // namespace
}  // namespace kelvane::controller
