/*
 * Checks how start-up picks a model and settles its settings, calling the functions directly with
 * made-up catalogues instead of a server. A table drives the selection through a helper that turns
 * a thrown error into a value, so choices and refusals are compared in the same way. The summary
 * test changes one resolved runtime step by step, so its later checks build on the earlier values.
 * The settings tests write a config file under a temporary home first and then resolve against it,
 * which shows whether a value came from the file, the command line or a placeholder.
 */
#include "app/commands/runtime.hpp"

#include <gtest/gtest.h>

#include "app/commands/catalogue_fixtures.hpp"
#include "config/file_config.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

using namespace fixtures;
using protocol::ModelSummary;

// This text and the next are expected as plain errors; the two after them are expected as friendly
// messages, which the table checks separately.
constexpr const char* kL1 =
    "legacy public model id 'local-coder' is no longer supported. Run `kelvane models` and pass a real model "
    "id.";
constexpr const char* kL2 =
    "no real models were returned by /v1/models. Run `kelvane models` to inspect the available real model "
    "ids.";
constexpr const char* kM1 =
    "Kelvane could not find any real public model ids in /v1/models.\n\nRun `kelvane models` to inspect the "
    "live "
    "catalog.\nRun `kelvane status` for a quick readiness check.\nRun `kelvane doctor` for full diagnostics.";
// Differs from the text before it only in "models" for "model ids". That one answers a request for
// a given id, this one an empty catalogue when a runnable model is required.
constexpr const char* kM5 =
    "Kelvane could not find any real public models in /v1/models.\n\nRun `kelvane models` to inspect the "
    "live "
    "catalog.\nRun `kelvane status` for a quick readiness check.\nRun `kelvane doctor` for full diagnostics.";

// Either a model is chosen or there is a message. A table entry such as {"a"} fills in only the
// id, so it also demands an empty message and no friendly flag.
struct Outcome {
  std::string chosen{};   // set when a model is chosen
  std::string message{};  // the error's text otherwise
  bool friendly = false;
};

// Only the program's own Error becomes an Outcome; any other exception passes through and fails
// the test.
Outcome choose(const std::vector<ModelSummary>& catalogue, std::optional<std::string> requested, bool saved,
               bool require_runnable) {
  try {
    return {select_model(catalogue, requested, saved, require_runnable).id, "", false};
  } catch (const Error& e) {
    return {"", e.what(), e.find<FriendlyMessageError>() != nullptr};
  }
}

TEST(SelectModelTest, PolicyTable) {
  // A model that is ready in all but its node count, to show that zero nodes alone make it
  // waiting.
  ModelSummary zero_nodes = ready("zero");
  zero_nodes.available_nodes = 0;
  struct Case {
    const char* name;
    std::vector<ModelSummary> catalogue;
    std::optional<std::string> requested;
    // True when the id comes from the saved settings. A saved id that cannot be used is dropped in
    // favour of the automatic choice, while the same id from the command line is an error:
    // "local-coder" gives "a" when saved and a refusal otherwise.
    bool saved;
    // When false, a model that is waiting may still be chosen, as "zero" is; when true, the same
    // request is refused with a list of alternatives.
    bool require_runnable;
    Outcome expected;
  };
  // With no request, a runnable default comes first. Next come routed models, the lowest priority
  // number winning and the id breaking ties: of d at 5, c at 5 and a at 9, c is taken, and the
  // unrouted x loses although it is listed first. If nothing can run and that is allowed, a
  // tool-capable model is preferred, then the public default, then the first entry.
  const std::vector<Case> cases = {
      {"legacy from the command line", {ready("a")}, "local-coder", false, false, {"", kL1, false}},
      {"legacy saved is dropped", {ready("a")}, "local-coder", true, false, {"a"}},
      {"only legacy, other id requested", {ready("local-coder")}, "x", false, false, {"", kM1, true}},
      {"only legacy, no request", {ready("local-coder")}, std::nullopt, true, false, {"", kL1, false}},
      {"empty, no request", {}, std::nullopt, true, false, {"", kL2, false}},
      {"empty, runnable required", {}, std::nullopt, true, true, {"", kM5, true}},
      {"unknown saved id falls back", {ready("a"), ready("b")}, "zz", true, false, {"a"}},
      {"exact match is case-sensitive", {ready("Model"), ready("b")}, "model", true, false, {"Model"}},
      {"requested runnable", {ready("a"), ready("b")}, "b", false, true, {"b"}},
      {"requested with trailing space does not match",
       {ready("a")},
       "a ",
       false,
       false,
       {"",
        "Kelvane could not find model 'a ' in /v1/models.\n\nPublished public models: a\nRun `kelvane "
        "models` to "
        "inspect the live catalog.\nRun `kelvane status` for a quick readiness check.",
        true}},
      {"zero nodes accepted when not required runnable",
       {ready("a"), zero_nodes},
       "zero",
       false,
       false,
       {"zero"}},
      {"zero nodes refused when runnable required",
       {ready("a"), zero_nodes, ready("b")},
       "zero",
       false,
       true,
       {"",
        "Kelvane could not start with model 'zero'.\n\nCurrent state: waiting: 0 available nodes.\nRunnable "
        "alternatives right now: a, b.",
        true}},
      {"busy without alternatives",
       {busy("a")},
       "a",
       false,
       true,
       {"",
        "Kelvane could not start with model 'a'.\n\nCurrent state: waiting: draining.\nNo runnable chat+tool "
        "models are currently advertised. Run `kelvane status` for a quick readiness check or `kelvane "
        "doctor` "
        "for deeper diagnostics.",
        true}},
      {"saved busy entry dropped when runnable required", {busy("a"), ready("b")}, "a", true, true, {"b"}},
      {"saved busy entry kept otherwise", {busy("a"), ready("b")}, "a", true, false, {"a"}},
      {"runnable default first", {ready("a"), with_default(ready("b"))}, std::nullopt, true, false, {"b"}},
      {"routed by priority then id",
       {ready("x"), routed(ready("d"), 5), routed(ready("c"), 5), routed(ready("a"), 9)},
       std::nullopt,
       true,
       false,
       {"c"}},
      {"single runnable", {busy("a"), ready("b")}, std::nullopt, true, false, {"b"}},
      {"busy default wins among several runnable",
       {ready("a"), with_default(busy("d")), ready("b")},
       std::nullopt,
       true,
       false,
       {"d"}},
      {"no runnable, required: listing",
       {busy("a"), chat_only("c")},
       std::nullopt,
       true,
       true,
       {"",
        "Kelvane could not find a runnable chat+tool model in /v1/models.\n\nPublished public models: a "
        "(waiting: draining), c (unsupported: missing Kelvane chat+tool support)\nRun `kelvane models` to "
        "inspect the live catalog.\nRun `kelvane status` for a quick readiness check.\nRun `kelvane doctor` "
        "for "
        "full diagnostics.",
        true}},
      {"no runnable: first tool-capable", {chat_only("c"), busy("a")}, std::nullopt, true, false, {"a"}},
      {"nothing capable: first public", {chat_only("c"), chat_only("d")}, std::nullopt, true, false, {"c"}},
      {"nothing capable: public default",
       {chat_only("c"), with_default(chat_only("d"))},
       std::nullopt,
       true,
       false,
       {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = choose(c.catalogue, c.requested, c.saved, c.require_runnable);
    EXPECT_EQ(got.chosen, c.expected.chosen);
    EXPECT_EQ(got.message, c.expected.message);
    EXPECT_EQ(got.friendly, c.expected.friendly);
  }
}

TEST(StartupSummaryTest, LabelAndPlural) {
  // The model is given apart from the list, so the label and state describe the first value while
  // the counts come from the third.
  ResolvedRuntime resolved{ready("a"), {}, {ready("a")}};
  resolved.runtime.api_base_url = "http://h";
  EXPECT_EQ(runtime_startup_summary(resolved),
            "Ready: a on http://h (ready: 2 available node(s), 1 runnable / 1 public model, mode apply)");
  // A busy model changes the label to "Waiting" but not the runnable count, which stays 1 of now 2
  // public models.
  resolved.model = busy("b");
  resolved.models = {ready("a"), busy("b")};
  resolved.runtime.interaction_mode = config::InteractionMode::Plan;
  EXPECT_EQ(runtime_startup_summary(resolved),
            "Waiting: b on http://h (waiting: draining, 1 runnable / 2 public models, mode plan)");
  resolved.model = chat_only("c");
  // An empty list takes the plural, "0 public models"; only a count of one is singular. The plan
  // mode is still the one set in the step before.
  resolved.models = {};
  EXPECT_EQ(runtime_startup_summary(resolved),
            "Selected: c on http://h (unsupported: missing Kelvane chat+tool support, 0 runnable / 0 public "
            "models, mode plan)");
}

class RuntimeSettingsTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  // Built from home_, which must stay declared above it because members are initialised in order
  // of declaration.
  config::AppPaths paths_ = config::app_paths_from({.home = home_.path().string()});
};

TEST_F(RuntimeSettingsTest, ResolveUsesTheCatalogueAndDropsAnUnknownSavedModel) {
  config::write_file_config(paths_, config::FileConfig{.api_key = "k", .model = "gone"}, false);
  // A named variable is needed: the function that fetch() returns points back at this object, both
  // to count calls and to keep the settings it was given.
  FakeCatalog fake{{ready("a"), with_default(ready("b"))}};
  const ResolvedRuntime r = resolve_runtime(paths_, cli::Cli{}, std::nullopt, fake.fetch());
  EXPECT_EQ(r.model.id, "b");
  EXPECT_EQ(r.runtime.model, "b");
  EXPECT_EQ(r.models.size(), 2u);
  ASSERT_TRUE(fake.last_settings);
  // The catalogue is asked for before a model is settled, so the request carries the placeholder
  // and not the saved "gone". The key is already the saved one.
  EXPECT_EQ(fake.last_settings->model, kCatalogPlaceholderModel);
  EXPECT_EQ(fake.last_settings->api_key, "k");

  // The same unknown id that was dropped when it came from the file is an error when given on the
  // command line.
  cli::Cli with_model;
  with_model.model = "gone";
  EXPECT_THROW(resolve_runtime(paths_, with_model, std::nullopt, fake.fetch()), Error);
}

TEST_F(RuntimeSettingsTest, LocalRuntimeFillsPlaceholdersAndClampsTheAgentLimit) {
  config::write_file_config(paths_, config::FileConfig{.parallel_agent_limit = 0}, false);
  // No catalogue source is passed, so nothing can be looked up: the missing key and model are
  // filled with the placeholder, and the limit of 0 in the file is raised to 1.
  config::RuntimeConfig local = local_runtime(paths_, cli::Cli{});
  EXPECT_EQ(local.api_key, kLocalAgenticPlaceholder);
  EXPECT_EQ(local.model, kLocalAgenticPlaceholder);
  EXPECT_EQ(local.parallel_agent_limit, 1u);
  EXPECT_EQ(local.theme, theme::ThemeName::Slate);

  // Values from the command line take the place of the placeholders, and the theme's name is
  // turned into its enum value.
  cli::Cli cli;
  cli.api_key = "k";
  cli.model = "m";
  cli.theme = "mono";
  local = local_runtime(paths_, cli);
  EXPECT_EQ(local.api_key, "k");
  EXPECT_EQ(local.model, "m");
  EXPECT_EQ(local.theme, theme::ThemeName::Mono);
}

}  // namespace
}  // namespace kelvane::app
