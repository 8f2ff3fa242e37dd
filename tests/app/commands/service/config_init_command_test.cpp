/*
 * Runs `config_init_command` on a temporary home with a fake model catalogue and reads the result
 * back through `load_file_config`. Arguments go through the real command-line parser first. The
 * tests fix the order of the steps: the key is checked, then the catalogue is asked and a model
 * chosen, and after that an existing file is refused or replaced. The fake's call count shows how
 * far a failed run got.
 */
#include "app/commands/service/config_init_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/commands/catalogue_fixtures.hpp"
#include "config/runtime_config.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

using namespace fixtures;

// The empty environment keeps variables of the machine running the tests from filling in settings.
// `std::get` throws if the words parse to an error or to another command, so a bad argument list
// fails the test at once.
cli::ConfigInitArgs parsed_init_args(std::vector<std::string> words) {
  words.insert(words.begin(), {"config", "init"});
  auto parsed = cli::Cli::parse(words, cli::environment_from({}),
                                cli::BuiltInDefaults{"https://default.test", "/bin/bash"});
  // The variable shares its name with the namespace. Lookup of a name before `::` ignores
  // variables, so `cli::` still means the namespace below.
  auto& cli = std::get<cli::Cli>(parsed);
  return std::get<cli::ConfigCommands::Init>(
             std::get<cli::Commands::Config>(cli.command->value).command.value)
      .args;
}

class ConfigInitTest : public ::testing::Test {
 protected:
  // Has to be declared before `paths_`, which is computed from it, as members are initialised in
  // declaration order.
  testing::TempDir home_;
  config::AppPaths paths_ = config::app_paths_from({.home = home_.path().string()});
  // The default model is listed second, so picking "b" shows that the default mark counts and not
  // the position.
  FakeCatalog fake_{{ready("a"), with_default(ready("b"))}};

  CommandContext context() { return CommandContext{.paths = paths_, .fetch_catalog = fake_.fetch()}; }
};

TEST_F(ConfigInitTest, WritesEveryGivenSettingWithTheChosenModel) {
  // The key is trimmed before it is used and stored, a blank base URL counts as not given, and the
  // absent `--model` leaves the choice to the catalogue.
  config_init_command(context(), parsed_init_args({"--api-key", "  secret  ", "--api-base-url", "   ",
                                                   "--parallel-agent-limit", "20", "--theme", "daylight"}));
  EXPECT_EQ(fake_.calls, 1);
  EXPECT_EQ(fake_.last_settings->api_key, "secret");
  const config::FileConfig file = config::load_file_config(paths_);
  EXPECT_EQ(file.api_key, "secret");
  EXPECT_EQ(file.api_base_url, config::default_api_base_url());
  EXPECT_EQ(file.model, "b");
  EXPECT_EQ(file.shell, "/bin/bash");
  EXPECT_EQ(file.parallel_agent_limit, 20u);
  EXPECT_EQ(file.theme, theme::ThemeName::Daylight);
  EXPECT_EQ(file.daemon_port, 8765);
  EXPECT_EQ(file.verification_policy, config::VerificationPolicy::KeepGoing);
  EXPECT_FALSE(file.daemon_token);
  EXPECT_FALSE(file.daemon_allowed_origins);

  struct stat st {};
  // The mask drops the file type bits of `st_mode`. Mode 0600 matters because the file holds the
  // API key in plain text.
  ASSERT_EQ(::stat(paths_.config_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigInitTest, MissingKeyFailsBeforeAnyRequest) {
  try {
    config_init_command(context(), parsed_init_args({"--api-key", " "}));
    // `FAIL` returns from the test by default instead of throwing, so the handler below does not
    // swallow it.
    FAIL() << "expected the missing-setting error";
  } catch (const Error& e) {
    const auto* missing = e.find<config::MissingSettingError>();
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->field, "api_key");
    EXPECT_EQ(missing->config_path, paths_.config_file);
  }
  EXPECT_EQ(fake_.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(paths_.config_file));
}

TEST_F(ConfigInitTest, UnpublishedModelFailsUnderItsContextAndWritesNothing) {
  try {
    // "a" is published but "a " is not: the model name is compared without trimming, unlike the
    // key.
    config_init_command(context(), parsed_init_args({"--api-key", "k", "--model", "a "}));
    FAIL() << "expected the selection error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "select model before writing config");
    ASSERT_NE(e.find<FriendlyMessageError>(), nullptr);
    EXPECT_NE(e.find<FriendlyMessageError>()->message.find("Published public models: a, b"),
              std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(paths_.config_file));
}

TEST_F(ConfigInitTest, ExistingFileIsReplacedOnlyWithForce) {
  config_init_command(context(),
                      parsed_init_args({"--api-key", "k", "--model", "a", "--daemon-token", "tok"}));
  config::FileConfig first = config::load_file_config(paths_);
  // Adds a setting that the forced run further down does not pass, to show whether old values
  // survive.
  first.daemon_allowed_origins = std::vector<std::string>{"http://x"};
  config::write_file_config(paths_, first, true);

  try {
    config_init_command(context(), parsed_init_args({"--api-key", "k2"}));
    FAIL() << "expected the refusal";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              paths_.config_file.string() + " already exists; rerun with --force to overwrite");
  }
  EXPECT_EQ(fake_.calls, 2);  // the catalogue is asked before the refusal
  EXPECT_EQ(config::load_file_config(paths_), first);

  // `--force` builds the file afresh and merges nothing: the model goes from "a" back to the
  // default "b", and the token and origins disappear.
  config_init_command(context(), parsed_init_args({"--api-key", "k2", "--force"}));
  const config::FileConfig replaced = config::load_file_config(paths_);
  EXPECT_EQ(replaced.api_key, "k2");
  EXPECT_EQ(replaced.model, "b");
  EXPECT_FALSE(replaced.daemon_allowed_origins);
  EXPECT_FALSE(replaced.daemon_token);
}

}  // namespace
}  // namespace kelvane::app
