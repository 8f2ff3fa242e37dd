/*
 * Checks how build_status_report turns settings and the model catalogue into printed lines and a
 * level of Ready, Limited or Broken. A test saves a file config or sets command-line overrides and
 * fills the fake catalogue; report_text() then builds the report, checks its level and joins its
 * lines. The catalogue is reached through a callable in CommandContext, so no request leaves the
 * process and a test can make it fail. Settings must be saved before report_text() is called,
 * because the report is built from them at that moment.
 */
#include "app/commands/service/status_command.hpp"

#include <gtest/gtest.h>

#include "app/commands/catalogue_fixtures.hpp"
#include "config/file_config.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

using namespace fixtures;

class StatusTest : public ::testing::Test {
 protected:
  // A second call in the same test replaces the earlier settings as a whole: a model saved before
  // and not given again is gone.
  void write_file(const config::FileConfig& file) { config::write_file_config(paths_, file, true); }

  std::string report_text(const cli::Cli& cli, StatusLevel expected_level) {
    const StatusReport report =
        build_status_report(CommandContext{.paths = paths_, .cli = cli, .fetch_catalog = fake_.fetch()});
    EXPECT_EQ(report.level, expected_level);
    std::string text;
    for (const auto& line : report.lines) text += line + "\n";
    return text;
  }

  testing::TempDir home_;
  // Derived from home_, so it has to be declared after it.
  config::AppPaths paths_ = config::app_paths_from({.home = home_.path().string()});
  FakeCatalog fake_;
};

TEST_F(StatusTest, WithoutKeyIsBrokenAndAsksNothing) {
  EXPECT_EQ(report_text(cli::Cli{}, StatusLevel::Broken),
            "Status: broken\n"
            "API: " +
                config::default_api_base_url() +
                " (built-in default)\n"
                "API key: missing\n"
                "Model preference: auto\n"
                "Interaction mode: apply (built-in default)\n"
                "Theme: slate (built-in default)\n"
                "Next step: run `kelvane config init --api-key YOUR_API_KEY` or set `KELVANET_API_KEY`.\n");
  // Without a key the report ends before the catalogue, which is also why the expected text has no
  // Catalog line.
  EXPECT_EQ(fake_.calls, 0);
}

TEST_F(StatusTest, ReadyShowsSourcesAndTheChosenModel) {
  write_file({.api_base_url = "http://file", .api_key = "k", .model = "b", .theme = theme::ThemeName::Mono});
  // Gives the counts below: three public, the two ready ones runnable and the busy one waiting.
  fake_.catalogue = {ready("a"), ready("b"), busy("c")};
  cli::Cli cli;
  // Set only here and not in the file, so its line must name the command line or environment as
  // the source.
  cli.overrides.interaction_mode = config::InteractionMode::Plan;
  EXPECT_EQ(report_text(cli, StatusLevel::Ready),
            "Status: ready\n"
            "API: http://file (config file)\n"
            "API key: configured (config file)\n"
            "Model preference: b (config file)\n"
            "Interaction mode: plan (CLI or environment)\n"
            "Theme: mono (config file)\n"
            "API key: accepted by the public model catalog\n"
            "Catalog: 3 public, 2 runnable, 1 waiting, 0 unsupported\n"
            "selected model: b (config file); ready: 2 available node(s)\n");
  // Stops the test if nothing was fetched, since the next lines dereference the value.
  ASSERT_TRUE(fake_.last_settings);
  EXPECT_EQ(fake_.last_settings->api_base_url, "http://file");
  // The list is fetched with a placeholder instead of the saved b, which is matched against the
  // models only once they are known.
  EXPECT_EQ(fake_.last_settings->model, kCatalogPlaceholderModel);
}

TEST_F(StatusTest, SavedModelThatCannotRunFallsBack) {
  write_file({.api_key = "k", .model = "c"});
  // The saved c is busy, so a is chosen and the line names the model it replaced. Without a saved
  // model the same choice reads just (auto).
  fake_.catalogue = {busy("c"), ready("a")};
  const std::string text = report_text(cli::Cli{}, StatusLevel::Ready);
  EXPECT_NE(text.find("selected model: a (auto-fell back from c); ready: 2 available node(s)\n"),
            std::string::npos)
      << text;
  write_file({.api_key = "k"});
  EXPECT_NE(report_text(cli::Cli{}, StatusLevel::Ready).find("selected model: a (auto); "),
            std::string::npos);
}

TEST_F(StatusTest, BusyModelFromTheCommandLineIsBroken) {
  fake_.catalogue = {busy("c"), ready("a"), ready("b")};
  cli::Cli cli;
  cli.overrides.api_key = "k";
  // A model named on the command line is not replaced, unlike a saved one: the level is Broken
  // although a and b could run, and they are only offered as alternatives.
  cli.overrides.model = "c";
  const std::string text = report_text(cli, StatusLevel::Broken);
  EXPECT_NE(text.find("Model preference: c (CLI or environment)\n"), std::string::npos);
  EXPECT_NE(text.find("Selection: Kelvane could not start with model 'c'.  Current state: waiting: draining. "
                      "Runnable alternatives right now: a, b.\n"
                      "Runnable models: a, b\n"
                      "Next step: run `kelvane doctor` for deeper diagnostics or `kelvane models` to inspect "
                      "live capacity.\n"),
            std::string::npos)
      << text;
}

TEST_F(StatusTest, EverythingBusyIsLimited) {
  fake_.catalogue = {busy("a"), busy("b")};
  cli::Cli cli;
  cli.overrides.api_key = "k";
  // Models exist but all are waiting, which counts as Limited rather than Broken.
  const std::string text = report_text(cli, StatusLevel::Limited);
  EXPECT_EQ(text.find("Runnable models:"), std::string::npos);
  EXPECT_NE(text.find("Selection: Kelvane could not find a runnable chat+tool model"), std::string::npos);
}

TEST_F(StatusTest, OnlyTheLegacyModelIsBroken) {
  // Ready, yet not accepted for selection, so a catalogue holding nothing else is Broken and not
  // Limited.
  fake_.catalogue = {ready("local-coder")};
  cli::Cli cli;
  cli.overrides.api_key = "k";
  const std::string text = report_text(cli, StatusLevel::Broken);
  EXPECT_NE(text.find("Selection: legacy public model id 'local-coder' is no longer supported."),
            std::string::npos);
}

TEST_F(StatusTest, FailedCatalogueIsBroken) {
  cli::Cli cli;
  cli.overrides.api_key = "k";
  const FetchCatalog failing = [](const config::RuntimeConfig&) -> std::vector<protocol::ModelSummary> {
    Error e("connection refused");
    // The context goes in front of the message, giving "GET /v1/models: connection refused" in the
    // report. The exception must not leave build_status_report.
    throw e.context("GET /v1/models");
  };
  const StatusReport report =
      build_status_report(CommandContext{.paths = paths_, .cli = cli, .fetch_catalog = failing});
  EXPECT_EQ(report.level, StatusLevel::Broken);
  // Guards the index below: size() is unsigned, and subtracting 2 from a smaller value would wrap
  // around.
  ASSERT_GE(report.lines.size(), 2u);
  EXPECT_EQ(report.lines[report.lines.size() - 2],
            "Catalog: unavailable (GET /v1/models: connection refused)");
  EXPECT_EQ(report.lines.back(), "Next step: run `kelvane doctor` for detailed diagnostics.");
}

}  // namespace
}  // namespace kelvane::app
