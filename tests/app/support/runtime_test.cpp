/*
 * Tests how a model catalogue, the config file and the command line are combined into runtime
 * settings, and how the result is put into one line of text. The catalogue comes from a fake that
 * also remembers the settings it was called with, and the config file lives in a temporary home.
 * The local runtime is resolved without a catalogue.
 */
#include "app/support/runtime.hpp"

#include <gtest/gtest.h>

#include "app/commands/catalogue_fixtures.hpp"
#include "cli/commands.hpp"
#include "config/file_config.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

using namespace fixtures;
using protocol::ModelSummary;

TEST(StartupSummaryTest, LabelAndPlural) {
  // The same object is changed step by step, so the URL and later the plan mode carry over. The
  // runnable count leaves out the busy model, giving 1 of 2. "model" is singular only for a total
  // of one: zero reads "0 public models".
  ResolvedRuntime resolved{ready("a"), {}, {ready("a")}};
  resolved.runtime.api_base_url = "http://h";
  EXPECT_EQ(runtime_startup_summary(resolved),
            "Ready: a on http://h (ready: 2 available node(s), 1 runnable / 1 public model, mode apply)");
  resolved.model = busy("b");
  resolved.models = {ready("a"), busy("b")};
  resolved.runtime.interaction_mode = config::InteractionMode::Plan;
  EXPECT_EQ(runtime_startup_summary(resolved),
            "Waiting: b on http://h (waiting: draining, 1 runnable / 2 public models, mode plan)");
  resolved.model = chat_only("c");
  resolved.models = {};
  EXPECT_EQ(runtime_startup_summary(resolved),
            "Selected: c on http://h (unsupported: missing Kelvane chat+tool support, 0 runnable / 0 public "
            "models, mode plan)");
}

class RuntimeSettingsTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  config::AppPaths paths_ = config::app_paths_from({.home = home_.path().string()});
};

TEST_F(RuntimeSettingsTest, ResolveUsesTheCatalogueAndDropsAnUnknownSavedModel) {
  // The saved model is not in the catalogue, so the entry marked as default wins over the one
  // listed first.
  config::write_file_config(paths_, config::FileConfig{.api_key = "k", .model = "gone"}, false);
  FakeCatalog fake{{ready("a"), with_default(ready("b"))}};
  const ResolvedRuntime r = resolve_runtime(paths_, cli::Cli{}, std::nullopt, fake.fetch());
  EXPECT_EQ(r.model.id, "b");
  EXPECT_EQ(r.runtime.model, "b");
  EXPECT_EQ(r.models.size(), 2u);
  ASSERT_TRUE(fake.last_settings);
  // The catalogue is fetched before a model is settled, hence a placeholder model goes with the
  // saved key.
  EXPECT_EQ(fake.last_settings->model, kCatalogPlaceholderModel);
  EXPECT_EQ(fake.last_settings->api_key, "k");

  cli::Cli with_model;
  // The same unknown name is an error when given on the command line, where it is not replaced.
  with_model.overrides.model = "gone";
  EXPECT_THROW(resolve_runtime(paths_, with_model, std::nullopt, fake.fetch()), Error);
}

TEST_F(RuntimeSettingsTest, LocalRuntimeFillsPlaceholdersAndClampsTheAgentLimit) {
  // A limit of 0 in the file comes out as 1.
  config::write_file_config(paths_, config::FileConfig{.parallel_agent_limit = 0}, false);
  config::RuntimeConfig local = local_runtime(paths_, cli::Cli{}).settings;
  EXPECT_EQ(local.api_key, kLocalAgenticPlaceholder);
  EXPECT_EQ(local.model, kLocalAgenticPlaceholder);
  EXPECT_EQ(local.parallel_agent_limit, 1u);
  EXPECT_EQ(local.theme, theme::ThemeName::Slate);

  cli::Cli cli;
  cli.overrides.api_key = "k";
  cli.overrides.model = "m";
  cli.overrides.theme = theme::ThemeName::Mono;
  local = local_runtime(paths_, cli).settings;
  EXPECT_EQ(local.api_key, "k");
  EXPECT_EQ(local.model, "m");
  EXPECT_EQ(local.theme, theme::ThemeName::Mono);
}

}  // namespace
}  // namespace kelvane::app
