/*
 * Checks how paths recorded under one root are moved to another, at three levels: a single path,
 * the path fields of a session event, and the strings inside a JSON value. The first level sets
 * the matching rule, and the other two show where it is applied and where recorded text must stay
 * as it was. Events and values are also passed through with no mappings, which has to return them
 * unchanged.
 */
#include "session/store/path_remap.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "event_builders.hpp"

namespace kelvane::session {
namespace {

using testing::kEventTime;

const std::vector<PathMapping> kWorkspace{{"/old/ws", "/new/ws"}};

TEST(RemapPath, ReplacesTheFirstOldRootThatLeadsThePath) {
  const struct {
    const char* name;
    std::vector<PathMapping> mappings;
    std::string path;
    std::string remapped;
  } cases[] = {
      {"under the root", kWorkspace, "/old/ws/src/main.rs", "/new/ws/src/main.rs"},
      {"the root itself gains a separator", kWorkspace, "/old/ws", "/new/ws/"},
      {"the root with a trailing separator", kWorkspace, "/old/ws/", "/new/ws/"},
      {"a string prefix but not a component prefix", kWorkspace, "/old/wsx/a", "/old/wsx/a"},
      {"a component prefix of the root", kWorkspace, "/old/w", "/old/w"},
      {"a shorter path", kWorkspace, "/old", "/old"},
      {"a relative path", kWorkspace, "src/main.rs", "src/main.rs"},
      {"the root's text inside a relative path", kWorkspace, "old/ws/a", "old/ws/a"},
      {"/a/b does not lead /a/bc", {{"/a/b", "/x"}}, "/a/bc", "/a/bc"},
      {"/a/b leads /a/b/c", {{"/a/b", "/x"}}, "/a/b/c", "/x/c"},
      {"the first mapping wins, not the longest",
       {{"/old", "/one"}, {"/old/ws", "/two"}},
       "/old/ws/a",
       "/one/ws/a"},
      {"later mappings are tried in order", {{"/else", "/one"}, {"/old/ws", "/two"}}, "/old/ws/a", "/two/a"},
      {"repeated separators and dots do not count in the comparison",
       {{"//old///ws/", "/new/ws"}},
       "/old/./ws//a",
       "/new/ws/a"},
      {"the rest keeps its own spelling", kWorkspace, "/old/ws//src/./a.rs", "/new/ws/src/./a.rs"},
      {"a new root with a trailing separator", {{"/old/ws", "/new/ws/"}}, "/old/ws/a", "/new/ws/a"},
      {"a new root with a trailing separator, for the root",
       {{"/old/ws", "/new/ws/"}},
       "/old/ws",
       "/new/ws/"},
      {"the file system root as old root", {{"/", "/mnt/remote"}}, "/etc/hosts", "/mnt/remote/etc/hosts"},
      {"relative roots", {{"build/out", "/tmp/out"}}, "build/out/a.o", "/tmp/out/a.o"},
      {"no mappings", {}, "/old/ws/a", "/old/ws/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The native text is compared because path equality works by components and would accept
    // repeated separators that the result should not have.
    EXPECT_EQ(remap_path(c.path, c.mappings).native(), c.remapped);
  }
}

TEST(RemapEventPaths, RewritesOnlyTheMachinePathsOfThreeKinds) {
  const nlohmann::json arguments = {{"path", "/old/ws/a"}};
  repo_profile::VerificationRun run_in_workspace;
  run_in_workspace.command = "ctest";
  run_in_workspace.working_dir = "/old/ws";
  const struct {
    const char* name;
    SessionEvent event;
    // Saved skills and the two profile events hold a path that is rewritten. Tool arguments,
    // verification runs and user text keep the old root even though it leads their path, so they
    // still show what was recorded.
    SessionEvent remapped;
  } cases[] = {
      {"saved skill", SessionEvent::SkillSaved{kEventTime, "s", "/old/ws/skills/s/SKILL.md"},
       SessionEvent::SkillSaved{kEventTime, "s", "/new/ws/skills/s/SKILL.md"}},
      {"loaded profile", SessionEvent::RepoProfileLoaded{kEventTime, "/old/ws", "id", 3},
       SessionEvent::RepoProfileLoaded{kEventTime, "/new/ws/", "id", 3}},
      {"updated profile", SessionEvent::RepoProfileUpdated{kEventTime, "/old/ws/sub", "id", 1},
       SessionEvent::RepoProfileUpdated{kEventTime, "/new/ws/sub", "id", 1}},
      {"profile elsewhere", SessionEvent::RepoProfileLoaded{kEventTime, "/old/wsx", "id", 3},
       SessionEvent::RepoProfileLoaded{kEventTime, "/old/wsx", "id", 3}},
      {"tool arguments", SessionEvent::ToolInvocation{kEventTime, "c", "read_file", arguments, {}},
       SessionEvent::ToolInvocation{kEventTime, "c", "read_file", arguments, {}}},
      {"verification run", SessionEvent::VerificationRun{kEventTime, run_in_workspace, {}},
       SessionEvent::VerificationRun{kEventTime, run_in_workspace, {}}},
      {"user text", SessionEvent::UserMessage{kEventTime, "/old/ws/a", {}},
       SessionEvent::UserMessage{kEventTime, "/old/ws/a", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remap_event_paths(c.event, kWorkspace), c.remapped);
    // Without mappings even an event that holds a path under the old root comes back equal.
    EXPECT_EQ(remap_event_paths(c.event, {}), c.event);
  }
}

TEST(RemapValuePaths, RewritesEveryPathStringAtAnyDepth) {
  // Object keys are left alone, even one that is a path under the old root. A string changes only
  // when the root leads it as a whole, so "see /old/ws/a" stays: its first component is "see ",
  // not the root. Numbers, booleans, null and empty objects pass through.
  const auto value = nlohmann::json::parse(R"({
    "/old/ws/key": "/old/ws/a",
    "list": ["/old/ws", 1, 2.5, true, null, {"deep": ["/old/ws/b/c", "/old/wsx/d"]}],
    "note": "see /old/ws/a",
    "relative": "src/a.rs",
    "empty": {}
  })");
  const auto expected = nlohmann::json::parse(R"({
    "/old/ws/key": "/new/ws/a",
    "list": ["/new/ws/", 1, 2.5, true, null, {"deep": ["/new/ws/b/c", "/old/wsx/d"]}],
    "note": "see /old/ws/a",
    "relative": "src/a.rs",
    "empty": {}
  })");
  EXPECT_EQ(remap_value_paths(value, kWorkspace), expected);
  EXPECT_EQ(remap_value_paths(value, {}), value);
  // The top of the value need not be an object; a bare scalar or an empty array is accepted too.
  for (const auto& scalar : {nlohmann::json(nullptr), nlohmann::json(7), nlohmann::json(false),
                             nlohmann::json("/old/ws/x"), nlohmann::json::array()}) {
    SCOPED_TRACE(scalar.dump());
    EXPECT_EQ(remap_value_paths(scalar, {}), scalar);
  }
}

TEST(RemapValuePaths, ANewRootThatIsNotUtf8IsWrittenAsText) {
  const std::vector<PathMapping> mappings{{"/old", std::string("/n\xff")}};
  // The three bytes are U+FFFD, the replacement character, standing in for the one invalid byte.
  // Left as it was, that byte would make nlohmann::json throw when the value is dumped with its
  // default settings.
  EXPECT_EQ(remap_value_paths("/old/a", mappings), "/n\xEF\xBF\xBD/a");
}

}  // namespace
}  // namespace kelvane::session
