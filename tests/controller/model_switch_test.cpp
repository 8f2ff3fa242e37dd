/*
 * Switches the model of a running setup and checks the three places that hold settings: the
 * caller's configuration, the client and the tool executor. The second test makes building the new
 * client fail and shows how far the switch got.
 */
#include "controller/model_switch.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"

namespace kelvane::controller {
namespace {

config::RuntimeConfig switch_settings() {
  config::RuntimeConfig cfg;
  cfg.api_base_url = "http://127.0.0.1:9";
  cfg.api_key = "k1";
  cfg.model = "m1";
  return cfg;
}

TEST(ModelSwitch, EveryCopyOfTheSettingsTakesTheNewModel) {
  config::RuntimeConfig settings = switch_settings();
  client::OpenAiClient client(settings);
  tools::ToolExecutor tools(settings);
  switch_model(settings, client, tools, "m2");
  EXPECT_EQ(settings.model, "m2");
  EXPECT_EQ(client.config().model, "m2");
  EXPECT_EQ(tools.config().model, "m2");
}

TEST(ModelSwitch, AClientThatCannotBeBuiltLeavesClientAndExecutorAsTheyWere) {
  config::RuntimeConfig settings = switch_settings();
  client::OpenAiClient client(settings);
  tools::ToolExecutor tools(settings);
  // Blanked only after the client and executor were built, so the failure happens inside the
  // switch. The settings already name m2 by then, while the other two still hold m1.
  settings.api_key = "  ";
  const Error e = kelvane::testing::error_of([&] { switch_model(settings, client, tools, "m2"); });
  EXPECT_EQ(std::string(e.what()), "missing required API key");
  EXPECT_EQ(settings.model, "m2");
  EXPECT_EQ(client.config().model, "m1");
  EXPECT_EQ(tools.config().model, "m1");
}

}  // namespace
}  // namespace kelvane::controller
