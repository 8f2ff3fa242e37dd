/*
 * Checks that a controller keeps one set of settings in step across itself, its client and its
 * tool executor, and how it deals with the draft and the state database. Controllers are built
 * from a small configuration and no request is sent. Constructing one does not need a usable
 * database; the file is opened when the memory snapshot or local state is asked for, so database
 * errors show up there and not in the constructor.
 */
#include "controller/controller.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "controller/assistant_draft.hpp"
#include "state/local_state.hpp"
#include "state/memory_store.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_executor.hpp"

namespace kelvane::controller {
namespace {

using kelvane::testing::error_of;

// The default directory is for tests that never open the database; those that do pass a temporary
// directory instead.
config::RuntimeConfig settings(const std::filesystem::path& data_dir = "/nonexistent") {
  config::RuntimeConfig cfg;
  cfg.api_base_url = "http://127.0.0.1:9";
  cfg.api_key = "k1";
  cfg.model = "m1";
  cfg.paths.state_db_path = data_dir / "state.sqlite";
  return cfg;
}

TEST(Controller, AnEmptyApiKeyFailsWithTheClientsErrorUnchanged) {
  config::RuntimeConfig cfg = settings();
  // A key of nothing but whitespace counts as missing.
  cfg.api_key = " \t";
  const Error e = error_of([&] { Controller controller(cfg); });
  // Comparing the full text shows that the controller puts no context of its own in front of the
  // client's error.
  EXPECT_EQ(e.full_text(), "missing required API key");
}

TEST(Controller, StartsWithAnEmptyDraftAndItsSettingsInClientAndExecutor) {
  const Controller controller(settings());
  EXPECT_EQ(controller.assistant_draft()->get(), std::nullopt);
  EXPECT_EQ(controller.client().config().model, "m1");
  EXPECT_EQ(controller.tools().config(), controller.config());
}

TEST(Controller, EverySetterReachesTheClientAndTheExecutor) {
  struct Case {
    const char* name;
    std::function<void(Controller&)> set;
    std::function<bool(const config::RuntimeConfig&)> holds;
  };
  // Each case pairs a setter with a test of the resulting settings, so one loop can ask the same
  // question of all three holders.
  const Case cases[] = {
      {"interaction mode", [](Controller& c) { c.set_interaction_mode(config::InteractionMode::Plan); },
       [](const config::RuntimeConfig& s) { return s.interaction_mode == config::InteractionMode::Plan; }},
      {"safety mode", [](Controller& c) { c.set_safety_mode(config::SafetyMode::Guarded); },
       [](const config::RuntimeConfig& s) { return s.safety_mode == config::SafetyMode::Guarded; }},
      {"reasoning mode", [](Controller& c) { c.set_reasoning_mode(config::ReasoningMode::Standard); },
       [](const config::RuntimeConfig& s) { return s.reasoning_mode == config::ReasoningMode::Standard; }},
      {"model", [](Controller& c) { c.set_model("m2"); },
       [](const config::RuntimeConfig& s) { return s.model == "m2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller for each case keeps an earlier setter's change from affecting a later one.
    Controller controller(settings());
    c.set(controller);
    EXPECT_TRUE(c.holds(controller.config()));
    EXPECT_TRUE(c.holds(controller.client().config()));
    EXPECT_TRUE(c.holds(controller.tools().config()));
    // Comparing the whole configuration also catches a setter that leaves some other field
    // different between the two.
    EXPECT_EQ(controller.tools().config(), controller.config());
  }
}

// The one-shot driver hands a copy of its controller to the turn's task and
// records an interruption through its own: both must see one draft.
TEST(Controller, CopiesShareTheDraftSlot) {
  const Controller controller(settings());
  const Controller copy = controller;
  copy.assistant_draft()->append("streamed");
  // Text appended through the copy is taken through the original, and taking it empties the slot
  // for both.
  EXPECT_EQ(controller.assistant_draft()->take(), "streamed");
  EXPECT_EQ(copy.assistant_draft()->get(), std::nullopt);
}

TEST(Controller, MemorySnapshotCreatesTheDatabaseAndUsesUserThenAgentLimits) {
  kelvane::testing::TempDir dir;
  // The data subdirectory does not exist yet, so the first snapshot has to create it along with
  // the database.
  config::RuntimeConfig cfg = settings(dir.path() / "data");
  cfg.memory_user_char_limit = 10;
  cfg.memory_agent_char_limit = 20;
  const Controller controller(cfg);
  EXPECT_EQ(controller.memory_snapshot(), "");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "data" / "state.sqlite"));

  const state::LocalState state = controller.local_state();
  // The limits passed here match the configured ones. The expected headers show which limit goes
  // where: "tabs" is 4 of 10 and "uses cmake" is 10 of 20; swapped limits would give 4/20 and
  // 10/10.
  state.memory().add_memory("user", "tabs", 10);
  state.memory().add_memory("memory", "uses cmake", 20);
  EXPECT_EQ(controller.memory_snapshot(),
            "USER PROFILE [4/10 chars]\ntabs\n\nMEMORY [10/20 chars]\nuses cmake");
}

TEST(Controller, StateDatabaseErrorsArePassedThrough) {
  kelvane::testing::TempDir dir;
  // A directory in the database's place makes opening it fail, while the constructor below still
  // succeeds.
  std::filesystem::create_directories(dir.path() / "state.sqlite");
  const Controller controller(settings(dir.path()));
  const Error e = error_of([&] { controller.memory_snapshot(); });
  EXPECT_TRUE(e.full_text().starts_with("open sqlite state at ")) << e.full_text();
}

}  // namespace
}  // namespace kelvane::controller
