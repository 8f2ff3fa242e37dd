// The interactive driver in-process against the stand-in service, with a
// recording stand-in for the full-screen interface.

#include "app/interactive/interactive_driver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/support/runtime.hpp"
#include "config/app_paths.hpp"
#include "config/file_config.hpp"
#include "session/store/consistency.hpp"
#include "support/errors.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/lock_holders.hpp"
#include "support/pipe.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

namespace hosted = kelvane::testing::hosted;
using session::SessionEvent;

class InteractiveDriverTest : public ::testing::Test {
 protected:
  InteractiveDriverTest() {
    std::filesystem::create_directories(workspace());
    hosted::serve_catalogue(svc_);
  }

  std::filesystem::path workspace() const { return home_.path() / "work"; }

  CommandContext context(std::vector<std::string> extra = {}) const {
    std::vector<std::string> words{"--api-base-url", svc_.base_url()};
    if (with_key_) words.insert(words.end(), {"--api-key", "k1"});
    words.insert(words.end(), extra.begin(), extra.end());
    auto parsed = cli::Cli::parse(words, cli::environment_from({}),
                                  cli::BuiltInDefaults{"https://default.test", "/bin/bash"});
    return CommandContext{.paths = paths_,
                          .cli = std::get<cli::Cli>(parsed),
                          .cwd = workspace(),
                          .fetch_catalog = hosted_catalog()};
  }

  session::SessionStore store() const { return session::SessionStore(paths_.sessions_dir); }

  /// Runs the driver; the interface records what it was given and whether
  /// the session was marked in use while it ran.
  int drive(const InteractiveArgs& args, std::optional<std::string> answer = std::nullopt,
            std::vector<std::string> extra = {}) {
    testing::Pipe input;
    if (answer) input.write(*answer);
    input.close_writer();
    const CrashQuestion question{.input_fd = input.reader(),
                                 .write = [this](std::string_view text) { asked_ += text; },
                                 .ended_in_internal_error = [] { return false; }};
    return run_interactive(
        context(extra), args,
        [this](InterfaceSession& s) {
          ran_in_ = s.handle.snapshot().id;
          marked_ = std::filesystem::exists(s.handle.session_dir() / ".session.lock");
          given_events_ = s.events.size();
          given_models_ = s.models.size();
          resumed_ = s.resumed;
          if (fail_interface_) throw Error("terminal went away");
          s.stop_signal = stop_signal_;
        },
        question);
  }

  testing::TempDir home_;
  config::AppPaths paths_ = config::app_paths_from({.home = home_.path().string()});
  testing::StandIn svc_;
  std::string asked_;
  std::string ran_in_;
  bool marked_ = false;
  std::size_t given_events_ = 0;
  std::size_t given_models_ = 0;
  bool fail_interface_ = false;
  int stop_signal_ = 0;
  bool resumed_ = false;
  bool with_key_ = true;  // "--api-key k1" on the command line
};

TEST_F(InteractiveDriverTest, ANewSessionIsMarkedInUseWhileTheInterfaceRunsAndClosedOnQuit) {
  EXPECT_EQ(drive({}), 0);
  ASSERT_EQ(ran_in_.size(), 32u);
  EXPECT_TRUE(marked_);
  EXPECT_EQ(given_models_, 1u);
  const session::LoadedSession after = store().load(ran_in_);
  EXPECT_EQ(after.metadata.close_reason, "quit");
  EXPECT_EQ(after.metadata.cwd, workspace());
  EXPECT_EQ(after.metadata.model, "m1");
  EXPECT_FALSE(std::filesystem::exists(store().session_dir(ran_in_) / ".session.lock"));
  EXPECT_EQ(asked_, "");
  EXPECT_FALSE(resumed_);  // no recap: this process made it
}

TEST_F(InteractiveDriverTest, AnInterfaceStoppedByASignalClosesTheSessionAsInterrupted) {
  struct Case {
    int signal;
    int exit_code;
  };
  for (const Case c : {Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
    SCOPED_TRACE(c.signal);
    stop_signal_ = c.signal;
    EXPECT_EQ(drive({}), c.exit_code);
    const session::LoadedSession after = store().load(ran_in_);
    EXPECT_EQ(after.metadata.close_reason, "interrupted");
    EXPECT_EQ(after.events.back().kind_name(), "session_closed");
    EXPECT_FALSE(std::filesystem::exists(store().session_dir(ran_in_) / ".session.lock"));
  }
}

TEST_F(InteractiveDriverTest, AnOpenSessionIsOfferedAndResumedOnYes) {
  std::string open;
  {
    const session::SessionHandle handle = store().create_session({.cwd = workspace(), .model = "m1"});
    handle.append_event(SessionEvent::UserMessage{time::now_utc(), "earlier", std::nullopt});
    open = handle.snapshot().id;
  }
  drive({}, "y\n");
  EXPECT_NE(asked_.find("did not close cleanly. Resume it? [Y/n]"), std::string::npos);
  EXPECT_EQ(ran_in_, open);
  EXPECT_EQ(given_events_, 2u);  // the prompt and the model record
  EXPECT_TRUE(resumed_);
  EXPECT_EQ(store().load(open).metadata.close_reason, "quit");
}

TEST_F(InteractiveDriverTest, ANamedSessionIsMendedMovedAndMarkedByAnUnknownHolderOnlyWithAWarning) {
  std::string id;
  std::optional<testing::HeldLockFile> unknown_holder;
  {
    const session::SessionHandle handle = store().create_session({.cwd = workspace(), .model = "m1"});
    handle.append_event(SessionEvent::UserMessage{time::now_utc(), "earlier", std::nullopt});
    handle.append_event(SessionEvent::ToolInvocation{time::now_utc(), "lost", "bash",
                                                     nlohmann::json::object(), std::nullopt});
    id = handle.snapshot().id;
    unknown_holder.emplace(handle.session_dir() / ".session.lock", "not a pid\n");
  }
  // A relative directory is taken against the process's own.
  std::filesystem::create_directories(home_.path() / "moved");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(home_.path());
  ::testing::internal::CaptureStderr();
  try {
    drive({.cwd = std::filesystem::path("moved"), .session_id = id});
  } catch (...) {
    std::filesystem::current_path(before);
    throw;
  }
  std::filesystem::current_path(before);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran_in_, id);
  EXPECT_TRUE(resumed_);
  EXPECT_NE(err.find("Warning: session is in use by another process. Remove "), std::string::npos) << err;
  const session::LoadedSession after = store().load(id);
  EXPECT_EQ(after.metadata.cwd, home_.path() / "moved");
  EXPECT_TRUE(session::validate_event_consistency(after.events).consistent());
  // A mark that is not ours is left where it was.
  EXPECT_TRUE(std::filesystem::exists(store().session_dir(id) / ".session.lock"));
}

TEST_F(InteractiveDriverTest, ANamedSessionAnotherProcessWorksOnIsRefusedUntouched) {
  std::string id;
  {
    const session::SessionHandle handle = store().create_session({.cwd = workspace(), .model = "m1"});
    handle.append_event(SessionEvent::UserMessage{time::now_utc(), "earlier", std::nullopt});
    handle.append_event(SessionEvent::ToolInvocation{time::now_utc(), "lost", "bash",
                                                     nlohmann::json::object(), std::nullopt});
    id = handle.snapshot().id;
  }
  const std::filesystem::path lock = store().session_dir(id) / ".session.lock";
  const std::string holder = std::to_string(::getppid());
  const testing::HeldLockFile marked(lock, holder + "\n");
  const std::string log_before = testing::read_text(store().session_dir(id) / "events.jsonl");

  EXPECT_EQ(testing::error_of([&] { drive({.session_id = id}); }).full_text(),
            "session " + id + " is in use by process " + holder);
  EXPECT_EQ(ran_in_, "");
  // Not even the repair of the half-done call was written.
  EXPECT_EQ(testing::read_text(store().session_dir(id) / "events.jsonl"), log_before);
  EXPECT_EQ(testing::read_text(lock), holder + "\n");
}

// A named session that is not on disk is asked of the service with the key
// on the command line; when neither has it, it is not found, and the
// service's answer (or the missing key) is the cause.
TEST_F(InteractiveDriverTest, ANamedSessionNeitherOnDiskNorOnTheServiceIsNotFound) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string not_here = "session '" + id + "' not found on this machine";
  const Error unknown = testing::error_of([&] { drive({.session_id = id}); });
  EXPECT_EQ(unknown.what(), not_here + " or on the service");
  EXPECT_TRUE(unknown.full_text().starts_with(not_here +
                                              " or on the service: fetch remote session metadata: get remote "
                                              "session failed with 404 Not Found"))
      << unknown.full_text();
  const auto asked = svc_.requests_to("GET", "/v1/kelvane/sessions/" + id);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.front().header("x-api-key"), "k1");

  with_key_ = false;
  EXPECT_EQ(testing::error_of([&] { drive({.session_id = id}); }).full_text(),
            not_here + ": no API key configured; cannot resume remote session");
  EXPECT_EQ(svc_.requests_to("GET", "/v1/kelvane/sessions/" + id).size(), 1u);
  EXPECT_EQ(ran_in_, "");
}

// A plain OpenAI-compatible server keeps no sessions: a named session that
// is not on disk is not asked of it, and the cause says so, not that a key
// is missing.
TEST_F(InteractiveDriverTest, ANamedSessionIsNotAskedOfAPlainServer) {
  svc_.reset("GET", "/v1/agent-capabilities");
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(testing::error_of([&] { drive({.session_id = id}); }).full_text(),
            "session '" + id + "' not found on this machine: " + svc_.base_url() +
                " is a plain OpenAI-compatible server, which keeps no sessions");
  EXPECT_EQ(svc_.requests_to("GET", "/v1/kelvane/sessions/" + id).size(), 0u);
  EXPECT_EQ(ran_in_, "");
}

TEST_F(InteractiveDriverTest, AnInterfaceThatFailsLeavesTheSessionOpenButUnmarked) {
  fail_interface_ = true;
  EXPECT_EQ(testing::error_of([&] { drive({}); }).full_text(), "terminal went away");
  ASSERT_FALSE(ran_in_.empty());
  EXPECT_EQ(store().load(ran_in_).metadata.close_reason, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(store().session_dir(ran_in_) / ".session.lock"));
}

// The account screen: before the interface when no key is configured,
// and after it whenever the user asks for it.
class InteractiveAccountTest : public InteractiveDriverTest {
 protected:
  CommandContext keyless_context() const {
    auto parsed = cli::Cli::parse({"--api-base-url", svc_.base_url()}, cli::environment_from({}),
                                  cli::BuiltInDefaults{"https://default.test", "/bin/bash"});
    return CommandContext{.paths = paths_,
                          .cli = std::get<cli::Cli>(parsed),
                          .cwd = workspace(),
                          .fetch_catalog = hosted_catalog()};
  }

  /// A context whose environment holds `vars`, the command line read with
  /// it.
  CommandContext context_with_environment(std::map<std::string, std::string, std::less<>> vars) const {
    const cli::EnvLookup env = cli::environment_from(std::move(vars));
    auto parsed = cli::Cli::parse({"--api-base-url", svc_.base_url()}, env,
                                  cli::BuiltInDefaults{"https://default.test", "/bin/bash"});
    return CommandContext{.paths = paths_,
                          .cli = std::get<cli::Cli>(parsed),
                          .env = env,
                          .cwd = workspace(),
                          .fetch_catalog = hosted_catalog()};
  }

  /// Runs the driver with a recording account screen that saves `key` (or
  /// leaves without connecting when none) and an interface that asks for
  /// the account screen `requests` times before it quits. `on_interface_`
  /// acts in each start of the interface, `on_screen_` on each screen.
  void drive_with_account(const CommandContext& ctx, std::optional<std::string> key, int requests = 0) {
    const CrashQuestion question{
        .input_fd = -1, .write = [](std::string_view) {}, .ended_in_internal_error = [] { return false; }};
    run_interactive(
        ctx, {},
        [&](InterfaceSession& s) {
          interface_runs_.push_back(s.handle.snapshot().id);
          starts_.push_back({.resumed = s.resumed,
                             .composer_text = s.composer_text,
                             .api_key = s.controller.config().api_key});
          s.account_requested = requests-- > 0;
          if (on_interface_) on_interface_(s);
        },
        question,
        [&](const AccountSetupContext& setup, const config::AppPaths& paths) -> std::optional<AccountChoice> {
          screens_.push_back(setup);
          if (on_screen_) on_screen_();
          if (!key) return std::nullopt;
          config::upsert_auth_config(paths, setup.api_base_url, *key, "m1");
          protocol::ModelSummary model;
          model.id = "m1";
          model.display_name = "Model One";
          return AccountChoice{.model = model, .api_base_url = setup.api_base_url, .api_key = *key};
        });
  }

  /// What one start of the interface was given.
  struct InterfaceStart {
    bool resumed = false;
    std::string composer_text;
    std::string api_key;  ///< the key its controller works with
  };

  std::vector<std::string> interface_runs_;
  std::vector<InterfaceStart> starts_;
  std::vector<AccountSetupContext> screens_;
  std::function<void(InterfaceSession&)> on_interface_;
  std::function<void()> on_screen_;
};

TEST_F(InteractiveAccountTest, WithoutAKeyTheScreenComesFirstAndLeavingItEndsTheRun) {
  drive_with_account(keyless_context(), std::nullopt);
  ASSERT_EQ(screens_.size(), 1u);
  EXPECT_FALSE(screens_[0].has_saved_key);
  EXPECT_EQ(screens_[0].api_base_url, svc_.base_url());
  EXPECT_TRUE(interface_runs_.empty());
  EXPECT_TRUE(store().list_sessions().empty());
}

TEST_F(InteractiveAccountTest, AConnectedAccountGoesOnIntoTheInterface) {
  drive_with_account(keyless_context(), "k-new");
  ASSERT_EQ(screens_.size(), 1u);
  ASSERT_EQ(interface_runs_.size(), 1u);
  const session::LoadedSession after = store().load(interface_runs_[0]);
  EXPECT_EQ(after.metadata.model, "m1");
  EXPECT_EQ(after.metadata.close_reason, "quit");
  EXPECT_EQ(svc_.requests_to("GET", "/v1/agent-capabilities").back().header("x-api-key"), "k-new");
}

TEST_F(InteractiveAccountTest, TheScreenAskedForFromTheInterfaceReturnsToTheSameSession) {
  drive_with_account(context(), std::nullopt, 2);
  EXPECT_EQ(screens_.size(), 2u);  // a key is configured: none before the interface
  for (const AccountSetupContext& setup : screens_) EXPECT_TRUE(setup.has_saved_key);
  ASSERT_EQ(interface_runs_.size(), 3u);
  EXPECT_EQ(interface_runs_[1], interface_runs_[0]);
  EXPECT_EQ(interface_runs_[2], interface_runs_[0]);
  EXPECT_EQ(store().list_sessions().size(), 1u);
  EXPECT_EQ(store().load(interface_runs_[0]).metadata.close_reason, "quit");
  EXPECT_FALSE(std::filesystem::exists(store().session_dir(interface_runs_[0]) / ".session.lock"));
}

// The user switched sessions with the picker, left text in the composer and
// opened the account screen: the interface comes back on the session shown,
// with that text and without a recap, and prompts go to that session. The
// session left behind is closed as at the end.
TEST_F(InteractiveAccountTest, TheInterfaceComesBackOnTheSessionItShowedWithTheUnsentText) {
  std::string other;
  {
    const session::SessionHandle handle = store().create_session({.cwd = workspace(), .model = "m1"});
    handle.append_event(SessionEvent::UserMessage{time::now_utc(), "earlier", std::nullopt});
    handle.close("quit");
    other = handle.snapshot().id;
  }
  on_interface_ = [&](InterfaceSession& s) {
    if (interface_runs_.size() != 1) return;
    // As the session picker switches: the other session marked as ours,
    // the first one given up.
    session::LoadedSession loaded = store().load(other);
    loaded.handle.hold();
    s.handle.release();
    s.showing = loaded.handle;
    s.composer_text = "not sent yet";
  };
  drive_with_account(context(), std::nullopt, 1);

  ASSERT_EQ(interface_runs_.size(), 2u);
  const std::string first = interface_runs_[0];
  EXPECT_NE(first, other);
  EXPECT_EQ(interface_runs_[1], other);
  EXPECT_EQ(starts_[1].composer_text, "not sent yet");
  EXPECT_FALSE(starts_[0].resumed);
  EXPECT_FALSE(starts_[1].resumed);
  for (const std::string& id : {first, other}) {
    SCOPED_TRACE(id);
    const session::LoadedSession after = store().load(id);
    EXPECT_EQ(after.metadata.close_reason, "quit");
    EXPECT_EQ(after.events.back().kind_name(), "session_closed");
    EXPECT_FALSE(std::filesystem::exists(store().session_dir(id) / ".session.lock"));
  }
}

// With a key in the environment that the service refuses, the key saved on
// the account screen is the one this process works with from then on, the
// background sync included; the screen is told which variable wins at the
// next start.
TEST_F(InteractiveAccountTest, AKeySavedOnTheScreenIsTheKeyFromThenOn) {
  // A session whose events the service lacks; it takes them only with the
  // saved key.
  std::string unsynced;
  {
    const session::SessionHandle handle = store().create_session(
        {.cwd = workspace(),
         .model = "m1",
         .register_remote = [](const protocol::RemoteSessionCreateRequest&, std::stop_token) {
           protocol::RemoteSessionView view;
           view.id = "r_unsynced";
           return view;
         }});
    handle.append_event(SessionEvent::UserMessage{time::now_utc(), "later", std::nullopt});
    handle.close("quit");
    unsynced = handle.snapshot().id;
  }
  svc_.on("POST", "/v1/kelvane/sessions/r_unsynced/events")
      .handle([](const testing::RecordedRequest& request) {
        if (request.header("x-api-key") != "k-saved")
          return testing::Reply::json(401, R"({"error":"refused"})");
        return testing::Reply::json(200, hosted::pushed_events(1, request.json().at("events").size()));
      });
  bool pushed = false;
  on_interface_ = [&](InterfaceSession&) {
    if (interface_runs_.size() != 2) return;
    pushed = testing::eventually([&] { return store().load(unsynced).metadata.remote_sync_seq == 2; },
                                 std::chrono::seconds(20));
  };
  drive_with_account(context_with_environment({{"KELVANE_API_KEY", "k-env"}}), "k-saved", 1);

  ASSERT_EQ(screens_.size(), 1u);
  EXPECT_TRUE(screens_[0].has_saved_key);
  EXPECT_EQ(screens_[0].key_variable, "KELVANE_API_KEY");
  ASSERT_EQ(starts_.size(), 2u);
  EXPECT_EQ(starts_[0].api_key, "k-env");
  EXPECT_EQ(starts_[1].api_key, "k-saved");
  EXPECT_EQ(svc_.requests_to("GET", "/v1/agent-capabilities").back().header("x-api-key"), "k-saved");
  EXPECT_TRUE(pushed);
}

TEST_F(InteractiveAccountTest, TheScreenNamesTheVariableThatGivesTheKey) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> named;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"the current name", {{"KELVANE_API_KEY", "k-env"}}, "KELVANE_API_KEY"},
      {"the older name", {{"KELVANET_API_KEY", "k-env"}}, "KELVANET_API_KEY"},
      {"both", {{"KELVANE_API_KEY", "k-env"}, {"KELVANET_API_KEY", "k-old"}}, "KELVANE_API_KEY"},
      {"a blank one", {{"KELVANE_API_KEY", "  "}, {"KELVANET_API_KEY", "k-old"}}, "KELVANET_API_KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screens_.clear();
    // Without a key the screen opens first; with one, the interface asks for it.
    drive_with_account(context_with_environment(c.vars), std::nullopt, 1);
    ASSERT_FALSE(screens_.empty());
    EXPECT_EQ(screens_.front().key_variable, c.named);
  }
}

TEST_F(InteractiveDriverTest, TheBackgroundSyncPushesWhatSessionsAppendedWhileTheInterfaceRuns) {
  auto received = hosted::serve_sync_pushes(svc_);
  // Another session's events that the service lacks.
  std::string other;
  {
    const session::SessionHandle handle = store().create_session(
        {.cwd = workspace(),
         .model = "m1",
         .register_remote = [](const protocol::RemoteSessionCreateRequest&, std::stop_token) {
           protocol::RemoteSessionView view;
           view.id = "r_other";
           return view;
         }});
    handle.append_event(SessionEvent::UserMessage{time::now_utc(), "one", std::nullopt});
    handle.append_event(SessionEvent::UserMessage{time::now_utc(), "two", std::nullopt});
    handle.close("quit");
    other = handle.snapshot().id;
  }
  bool pushed_while_running = false;
  testing::Pipe input;
  input.close_writer();
  const CrashQuestion question{.input_fd = input.reader(),
                               .write = [](std::string_view) {},
                               .ended_in_internal_error = [] { return false; }};
  run_interactive(
      context(), {},
      [&](InterfaceSession&) {
        pushed_while_running = testing::eventually(
            [&] { return store().load(other).metadata.remote_sync_seq == 3; }, std::chrono::seconds(20));
      },
      question);
  EXPECT_TRUE(pushed_while_running);
  const auto events = received->events_of("r_other");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("payload").at("content"), "one");
  EXPECT_EQ(events[2].at("kind"), "session_closed");
}

}  // namespace
}  // namespace kelvane::app
