/*
 * Tests how a stored session is kept in step with the selected model and service URL, how a
 * repository profile is noted in it, and how the account setup context and sync clients are
 * derived from the config. The session tests make a change through a handle and then load the
 * session again from the store, so they see what was saved and not what the handle remembers.
 * Config files are written into a temporary home. The client tests only build clients and inspect
 * their configuration.
 */
#include "app/support/session_selection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/support/local_state.hpp"
#include "cli/commands.hpp"
#include "client/openai_client.hpp"
#include "config/app_paths.hpp"
#include "config/file_config.hpp"
#include "config/runtime_config.hpp"
#include "error/error.hpp"
#include "repo_profile/profile_store.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "support/catalogue_entries.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

namespace stdfs = std::filesystem;
using session::SessionEvent;
using session::SessionMetadata;

// No server is started for this address; the tests only compare it as stored text.
constexpr std::string_view kSessionUrl = "http://127.0.0.1:9/session";

// A temporary home with a session store and a working directory for sessions.
class SelectionTest : public ::testing::Test {
 protected:
  // Sessions and repository profiles work on this directory, so it has to exist before a test body
  // runs.
  SelectionTest() { stdfs::create_directories(cwd_); }

  session::SessionHandle new_session(std::string model, std::optional<std::string> display_name,
                                     std::string_view api_base_url = kSessionUrl) const {
    // A display name of nullopt is stored as absent, which the selection cases tell apart from a
    // name equal to the id.
    return store_.create_session({.cwd = cwd_,
                                  .model = std::move(model),
                                  .api_base_url = std::string(api_base_url),
                                  .model_display_name = std::move(display_name)});
  }
  // The session as stored on disk, with its events.
  session::LoadedSession reload(const session::SessionHandle& handle) const {
    return store_.load(handle.snapshot().id);
  }

  testing::TempDir home_;
  config::AppPaths paths_ = config::app_paths_from({.home = home_.path().string()});
  session::SessionStore store_{paths_.sessions_dir};
  // canonical() fails on a path that does not exist, so only the home is resolved and "repo" is
  // appended afterwards. Like paths_ and store_, this initialiser needs home_ to be declared
  // first.
  stdfs::path cwd_ = stdfs::canonical(home_.path()) / "repo";
};

// The name is set as given, blank or empty included, so that the cases can exercise the fallback
// to the id.
protocol::ModelSummary model_named(std::string id, std::string display_name) {
  protocol::ModelSummary model = testing::ready(std::move(id));
  model.display_name = std::move(display_name);
  return model;
}

// --- Runtime and account selections ------------------------------------------------

using SyncSelection = void (*)(const session::SessionHandle&, const protocol::ModelSummary&,
                               std::string_view);

// One starting session and one selection, with the expected outcome for each of the two sync
// functions. The two flags differ where the id matches but the display name does not: the runtime
// sync then records a change and the account sync leaves the model alone.
struct SelectionCase {
  const char* name;
  std::string session_model;
  std::optional<std::string> session_display_name;
  protocol::ModelSummary selected;
  std::string api_base_url;
  bool runtime_changes_model;
  bool account_changes_model;
};

TEST_F(SelectionTest, ModelRecordChangesOnlyWhenTheSelectionDiffers) {
  const std::string url(kSessionUrl);
  // In the second case the selected name is " ", which reads as the id "a" and so equals the
  // stored name "a". A different URL alone is no model change for either function.
  const std::vector<SelectionCase> cases = {
      {"model and display name match", "a", "Model A", model_named("a", "Model A"), url, false, false},
      {"blank display name reads as the id", "a", "a", model_named("a", " "), url, false, false},
      {"display name absent", "a", std::nullopt, model_named("a", "Model A"), url, true, false},
      {"display name differs", "a", "Old A", model_named("a", "Model A"), url, true, false},
      {"another model", "b", "Model B", model_named("a", "Model A"), url, true, true},
      {"only the URL differs", "a", "Model A", model_named("a", "Model A"), "http://127.0.0.1:9/other", false,
       false},
      {"URL and model differ", "b", std::nullopt, model_named("a", ""), "http://127.0.0.1:9/x", true, true},
  };
  // Pairs a sync function with a pointer to the flag that holds its expected result, so that one
  // loop body serves both.
  struct Variant {
    const char* name;
    SyncSelection sync;
    bool SelectionCase::*changes_model;
  };
  const Variant variants[] = {
      {"runtime", &sync_session_runtime_selection, &SelectionCase::runtime_changes_model},
      {"account", &sync_session_account_selection, &SelectionCase::account_changes_model}};

  for (const SelectionCase& c : cases) {
    for (const Variant& variant : variants) {
      SCOPED_TRACE(std::string(c.name) + " / " + variant.name);
      const bool changes_model = c.*variant.changes_model;
      // Each variant gets a new session, because the first sync would otherwise change the
      // starting point of the second.
      const session::SessionHandle handle = new_session(c.session_model, c.session_display_name);
      const SessionMetadata before = reload(handle).metadata;

      variant.sync(handle, c.selected, c.api_base_url);

      const session::LoadedSession after = reload(handle);
      // With the same model and the same URL there is nothing to save, so the whole metadata is
      // compared and not just the fields below.
      if (!changes_model && c.api_base_url == before.api_base_url) {
        EXPECT_EQ(after.metadata, before) << "nothing is rewritten";
      }
      // The URL follows the selection in every case, also where the model record stays as it was.
      EXPECT_EQ(after.metadata.api_base_url, c.api_base_url);
      if (!changes_model) {
        EXPECT_EQ(after.metadata.model, before.model);
        EXPECT_EQ(after.metadata.model_display_name, before.model_display_name);
        EXPECT_TRUE(after.events.empty());
        continue;
      }
      // The stored name is the effective one: for the last case, where the selected name is empty,
      // it is the id "a" and not an empty string.
      const std::string display_name(c.selected.effective_display_name());
      EXPECT_EQ(after.metadata.model, c.selected.id);
      EXPECT_EQ(after.metadata.model_display_name, display_name);
      // Exactly one event is expected, so a second one for the URL or the display name would fail
      // here.
      ASSERT_EQ(after.events.size(), 1u);
      const auto* changed = std::get_if<SessionEvent::ModelChanged>(&after.events[0].value);
      ASSERT_NE(changed, nullptr);
      EXPECT_EQ(changed->previous_model, c.session_model);
      // The old name is kept as it was, so a session without one records nullopt and not the old
      // model's id.
      EXPECT_EQ(changed->previous_display_name, c.session_display_name);
      EXPECT_EQ(changed->model, c.selected.id);
      EXPECT_EQ(changed->display_name, display_name);
    }
  }
}

// --- Repository profile --------------------------------------------------------------

TEST_F(SelectionTest, RepoProfileIsRecordedOnlyWhenStored) {
  // The session's working directory is the empty repo folder, for which no profile has been
  // learned yet.
  const session::SessionHandle handle = new_session("a", "Model A");
  record_repo_profile_loaded(handle, paths_.repo_profiles_dir);
  EXPECT_TRUE(reload(handle).events.empty()) << "no profile: nothing appended";

  // A manifest gives the learner something to derive workflow commands from.
  testing::write_text(cwd_ / "Cargo.toml", "[package]\nname = \"x\"\n");
  const repo_profile::RepoProfile profile = repo_profile::learn_profile(paths_, cwd_, false);
  // Without this the count comparison below could pass as 0 == 0.
  ASSERT_FALSE(profile.workflow_commands.empty());
  record_repo_profile_loaded(handle, paths_.repo_profiles_dir);
  const std::vector<SessionEvent> events = reload(handle).events;
  ASSERT_EQ(events.size(), 1u);
  const auto* loaded = std::get_if<SessionEvent::RepoProfileLoaded>(&events[0].value);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->repo_root, profile.repo_root);
  EXPECT_EQ(loaded->repo_id, profile.repo_id);
  EXPECT_EQ(loaded->workflow_count, profile.workflow_commands.size());

  // A profile that no longer reads fails the call and records nothing.
  testing::write_text(repo_profile::profile_path(paths_, profile.repo_root), "{");
  // The lone brace is incomplete JSON. A damaged profile is thus told apart from a missing one,
  // which is passed over silently above.
  EXPECT_THROW(record_repo_profile_loaded(handle, paths_.repo_profiles_dir), Error);
  // Still the one event from the successful call: the failure happens before anything is appended.
  EXPECT_EQ(reload(handle).events.size(), 1u);
}

// --- Account setup context -----------------------------------------------------------

struct ContextCase {
  const char* name;
  std::optional<config::FileConfig> file;  ///< absent: no config.toml
  config::RuntimeOverrides overrides;
  bool with_session;
  // Members a case does not name keep their defaults, and the comparison covers them too, so a
  // value that turns up uninvited fails the case.
  AccountSetupContext expected;
};

// The sources rank differently for each field. For the URL and the theme, the command line beats
// the file and the file beats the default. The preferred model ignores --model: it comes from the
// session if there is one, otherwise from the file. has_saved_key is also true for a key given on
// the command line, but a key of blanks does not count.
TEST_F(SelectionTest, AccountContextRanksTheCommandLineTheFileAndTheDefaults) {
  const std::string builtin_url = config::default_api_base_url();
  const std::vector<ContextCase> cases = {
      {"no file, no flags", std::nullopt, {}, false, {.api_base_url = builtin_url}},
      {"--api-base-url beats the file",
       config::FileConfig{.api_base_url = "http://file"},
       {.api_base_url = "http://flag"},
       false,
       {.api_base_url = "http://flag"}},
      {"the file's URL",
       config::FileConfig{.api_base_url = "http://file"},
       {},
       false,
       {.api_base_url = "http://file"}},
      {"no model in the file",
       config::FileConfig{.api_key = "k"},
       {.model = "flag-model"},
       false,
       {.api_base_url = builtin_url, .has_saved_key = true}},
      {"the file's model, not --model",
       config::FileConfig{.model = "file-model"},
       {.model = "flag-model"},
       false,
       {.api_base_url = builtin_url, .preferred_model = "file-model"}},
      {"a blank key is not configured",
       config::FileConfig{.api_key = " \t"},
       {},
       false,
       {.api_base_url = builtin_url}},
      {"a key on the command line",
       std::nullopt,
       {.api_key = "k"},
       false,
       {.api_base_url = builtin_url, .has_saved_key = true}},
      {"--theme beats the file",
       config::FileConfig{.theme = theme::ThemeName::Mono},
       {.theme = theme::ThemeName::Daylight},
       false,
       {.api_base_url = builtin_url, .theme = theme::ThemeName::Daylight}},
      {"the file's theme",
       config::FileConfig{.theme = theme::ThemeName::Mono},
       {},
       false,
       {.api_base_url = builtin_url, .theme = theme::ThemeName::Mono}},
      {"a session's model and display name, not its URL",
       config::FileConfig{.model = "file-model"},
       {},
       true,
       {.api_base_url = builtin_url, .preferred_model = "s", .preferred_model_display_name = "Model S"}},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so that a case without a file really has none. Removing
    // a file that is not there is no error.
    stdfs::remove(paths_.config_file);
    if (c.file) config::write_file_config(paths_, *c.file, true);
    cli::Cli cli;
    cli.overrides = c.overrides;
    std::optional<session::SessionHandle> session;
    // The session gets a URL of its own, different from the expected one, so that taking it over
    // would show.
    if (c.with_session) session = new_session("s", "Model S", "http://session");
    EXPECT_EQ(account_setup_context(paths_, cli, session), c.expected);
  }
}

TEST_F(SelectionTest, AccountContextFailsOnAnUnreadableConfigFile) {
  // The array is never closed, so the file does not parse. The call has to throw and not carry on
  // with the defaults.
  testing::write_text(paths_.config_file, "model = [");
  EXPECT_THROW(account_setup_context(paths_, cli::Cli{}, std::nullopt), Error);
}

// --- Sync clients ----------------------------------------------------------------------

TEST(SyncClientTest, NullWhenTheClientCannotBeBuilt) {
  config::RuntimeConfig settings;
  settings.api_base_url = "http://127.0.0.1:9";
  settings.model = "m";
  // The URL and the model are already valid, so the key alone decides whether a client is built.
  // Blanks count as no key, just like the empty string.
  settings.api_key = " ";
  EXPECT_EQ(sync_client(settings), nullptr) << "blank key";
  settings.api_key = "";
  EXPECT_EQ(sync_client(settings), nullptr) << "empty key";
  settings.api_key = "k";
  const auto client = sync_client(settings);
  // Asserted, not merely expected, because the next line dereferences the client.
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->config().api_key, "k");
}

// The file has to supply both values, since one without the other gives no client. A file that
// does not parse also ends in null here, whereas account_setup_context throws on the same text.
TEST(SyncClientTest, FromPathsNeedsAKeyAndAModelInTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> toml;  ///< absent: no config.toml
    bool builds;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"no model", "api_key = \"k\"\n", false},
      {"no key", "model = \"m\"\n", false},
      {"unparsable", "model = [", false},
      {"key and model", "api_key = \"k\"\nmodel = \"m\"\napi_base_url = \"http://127.0.0.1:9\"\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so no config file is left over from the one before.
    testing::TempDir home;
    const config::AppPaths paths = config::app_paths_from({.home = home.path().string()});
    if (c.toml) testing::write_text(paths.config_file, *c.toml);
    const auto client = sync_client_from_paths(paths);
    EXPECT_EQ(client != nullptr, c.builds);
    // Only the last case gets here. The line above has already failed if a client is missing, so
    // the guard hides nothing and just prevents a null dereference.
    if (client) {
      EXPECT_EQ(client->config().model, "m");
      EXPECT_EQ(client->config().api_base_url, "http://127.0.0.1:9");
    }
  }
}

}  // namespace
}  // namespace kelvane::app
