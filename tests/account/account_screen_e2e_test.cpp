// End to end: the built `kelvane` in a real terminal (tmux) against the
// stand-in service, with no API key configured: the account screen comes
// first, a pasted key is validated and a model chosen (at once, or through
// the picker), config.toml is written with the key, the model and the base
// URL and keeps every other key; leaving without connecting writes
// nothing; Ctrl-A from the interface opens the screen and comes back; a
// termination signal while the screen owns the terminal gives it back; a
// key saved while KELVANE_API_KEY is set serves the rest of the process.
// The key never shows on screen.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/runtime_config.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace kelvane::account {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::TmuxSession;
using namespace std::chrono_literals;

constexpr std::string_view kKeyTab = "Paste an API key from the hosted dashboard and press Enter.";

nlohmann::json two_models_without_default() {
  return {{"data", nlohmann::json::array({{{"id", "zeta-model"}, {"display_name", "Zeta"}},
                                          {{"id", "alpha-model"}, {"display_name", "Alpha"}}})}};
}

class AccountScreenEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    std::filesystem::create_directories(workspace());
    std::filesystem::create_directories(config_file().parent_path());
    hosted::serve_remote_sessions(svc_);
  }

  std::filesystem::path workspace() const { return home_.path() / "work"; }
  std::filesystem::path config_file() const { return home_.path() / ".config" / "kelvane" / "config.toml"; }
  std::filesystem::path sessions_dir() const {
    return home_.path() / ".local" / "share" / "kelvane" / "sessions";
  }

  std::string config_text() const {
    std::ifstream in(config_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::EnvMap env() const {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = svc_.base_url();
    return env;
  }

  std::unique_ptr<TmuxSession> start(int width = 120, int height = 40) {
    return std::make_unique<TmuxSession>(KELVANE_BINARY, std::vector<std::string>{}, env(), workspace(),
                                         width, height);
  }

  testing::TempDir home_;
  testing::StandIn svc_;
};

TEST_F(AccountScreenEndToEnd, APastedKeyIsValidatedTheDefaultModelChosenAndEveryOtherKeyKept) {
  hosted::serve_catalogue(svc_);
  {
    std::ofstream out(config_file());
    out << "theme = \"mono\"\ncommand_timeout_secs = 77\n";
  }
  auto tui = start();
  ASSERT_TRUE(tui->wait_for_all({"Kelvane Account", "Connect In Browser", "Paste API Key", kKeyTab}))
      << tui->screen();
  EXPECT_TRUE(tui->wait_for_screen("API key: (empty)")) << tui->screen();
  EXPECT_TRUE(tui->wait_for_screen("Saved key: missing")) << tui->screen();
  tui->type("  sk-pasted-1234  ");
  ASSERT_TRUE(tui->wait_for_screen("API key: ••••••••••••••••••")) << tui->screen();
  EXPECT_EQ(tui->screen().find("sk-pasted"), std::string::npos);
  tui->keys({"Enter"});

  // The interface follows with the account just saved.
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  const std::string text = config_text();
  EXPECT_NE(text.find("api_key = \"sk-pasted-1234\""), std::string::npos) << text;
  EXPECT_NE(text.find("model = \"m1\""), std::string::npos) << text;
  EXPECT_NE(text.find("api_base_url = \"" + svc_.base_url() + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("theme = \"mono\""), std::string::npos) << text;
  EXPECT_NE(text.find("command_timeout_secs = 77"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The catalogue was read with the pasted key, trimmed.
  const auto lookups = svc_.requests_to("GET", "/v1/agent-capabilities");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups.front().header("x-api-key"), "sk-pasted-1234");

  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
  // Nothing of the key went to the log.
  const std::filesystem::path log = home_.path() / ".local" / "state" / "kelvane" / "kelvane.log";
  if (std::filesystem::exists(log)) {
    std::ifstream in(log);
    std::stringstream logged;
    logged << in.rdbuf();
    EXPECT_EQ(logged.str().find("sk-pasted"), std::string::npos);
  }
}

TEST_F(AccountScreenEndToEnd, WithoutAPublishedDefaultThePickerChoosesAndTheFilterNarrows) {
  svc_.on("GET", "/v1/agent-capabilities").status(404);
  svc_.on("GET", "/v1/models").json(200, two_models_without_default());
  auto tui = start();
  ASSERT_TRUE(tui->wait_for_screen(kKeyTab)) << tui->screen();
  tui->type("k-picker");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"Choose A Model (type to filter)", "Available Models",
                                 ">> [       ] Alpha (alpha-model)", "[       ] Zeta (zeta-model)"}))
      << tui->screen();
  tui->type("ZET");
  ASSERT_TRUE(tui->wait_for_screen(">> [       ] Zeta (zeta-model)")) << tui->screen();
  EXPECT_EQ(tui->screen().find("Alpha (alpha-model)"), std::string::npos) << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  EXPECT_NE(config_text().find("model = \"zeta-model\""), std::string::npos) << config_text();
  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

TEST_F(AccountScreenEndToEnd, EscLeavesWithoutWritingAnythingOrStartingASession) {
  hosted::serve_catalogue(svc_);
  auto tui = start();
  ASSERT_TRUE(tui->wait_for_screen(kKeyTab)) << tui->screen();
  tui->type("never-saved");
  tui->keys({"Escape"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_TRUE(!std::filesystem::exists(sessions_dir()) || std::filesystem::is_empty(sessions_dir()));
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(AccountScreenEndToEnd, CtrlAFromTheInterfaceOpensTheScreenAndComesBack) {
  hosted::serve_catalogue(svc_);
  {
    std::ofstream out(config_file());
    out << "api_key = \"k-old\"\nmodel = \"m1\"\n";
  }
  auto tui = start();
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  tui->keys({"C-a"});
  ASSERT_TRUE(tui->wait_for_all({"Kelvane Account", "Saved key: configured", "Preferred model: "}))
      << tui->screen();
  // Left without connecting: back to the interface, nothing written.
  tui->keys({"Escape"});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  EXPECT_NE(config_text().find("k-old"), std::string::npos);

  // Again, connecting a new key this time.
  tui->keys({"C-a"});
  ASSERT_TRUE(tui->wait_for_screen(kKeyTab)) << tui->screen();
  tui->type("k-new");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  EXPECT_NE(config_text().find("api_key = \"k-new\""), std::string::npos) << config_text();
  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// KELVANE_API_KEY holds a key the service refuses for turns: the screen says
// that the variable wins at the next start, and the key saved on it is the
// one the next turn of this process uses.
TEST_F(AccountScreenEndToEnd, AKeySavedOnTheScreenServesTheNextTurnThoughTheVariableIsSet) {
  hosted::serve_catalogue(svc_);
  svc_.on("POST", "/v1/chat/completions").handle([](const testing::RecordedRequest& request) {
    if (request.header("x-api-key") != "k-good") {
      return testing::Reply::json(401, R"({"error":{"message":"refused-key"}})");
    }
    return hosted::answer("Answered with the saved key");
  });
  testing::EnvMap vars = env();
  vars["KELVANE_API_KEY"] = "k-refused";
  auto tui =
      std::make_unique<TmuxSession>(KELVANE_BINARY, std::vector<std::string>{}, vars, workspace(), 240, 40);
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  tui->type("first try");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Stage: failed")) << tui->screen();

  tui->keys({"C-a"});
  ASSERT_TRUE(
      tui->wait_for_all({kKeyTab, "KELVANE_API_KEY is set: it wins over the saved key at the next start."}))
      << tui->screen();
  tui->type("k-good");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  EXPECT_NE(config_text().find("api_key = \"k-good\""), std::string::npos) << config_text();

  tui->type("second try");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Answered with the saved key")) << tui->screen();
  EXPECT_EQ(svc_.requests_to("POST", "/v1/chat/completions").back().header("x-api-key"), "k-good");
  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

TEST_F(AccountScreenEndToEnd, ARefusedKeyShowsTheServiceErrorAndTheScreenStays) {
  svc_.on("GET", "/v1/agent-capabilities").json(401, R"({"error":"bad key"})");
  auto tui = start();
  ASSERT_TRUE(tui->wait_for_screen(kKeyTab)) << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Paste an API key first.")) << tui->screen();
  tui->type("k-refused");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("agent capability lookup failed with 401 Unauthorized")) << tui->screen();
  EXPECT_TRUE(tui->wait_for_screen("Mode: ready")) << tui->screen();
  // The browser tab says why it is not offered against this server.
  tui->keys({"Left"});
  ASSERT_TRUE(tui->wait_for_all({"Browser connect is unavailable because this Kelvane session points at a",
                                 "Use the Paste API Key tab instead.", "Browser pairing unavailable"}))
      << tui->screen();
  tui->keys({"Enter"});
  tui->keys({"Right"});
  ASSERT_TRUE(tui->wait_for_screen("Browser connect is only available against the hosted API default."))
      << tui->screen();
  tui->keys({"C-c"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(AccountScreenEndToEnd, LongBlankAndControlKeysAreMaskedAndATinyWindowDrawsWithoutHarm) {
  hosted::serve_catalogue(svc_);
  auto tui = start(100, 30);
  ASSERT_TRUE(tui->wait_for_screen(kKeyTab)) << tui->screen();
  // Control characters never reach the field; blanks do (and are trimmed
  // when the key is submitted).
  tui->keys({"C-b", "C-x"});
  tui->type(" ab ");
  ASSERT_TRUE(tui->wait_for_screen("API key: ••••")) << tui->screen();
  EXPECT_EQ(tui->screen().find("API key: •••••"), std::string::npos) << tui->screen();
  const std::string long_key(10000, 'q');
  tui->type(long_key);
  tui->resize(20, 5);
  tui->resize(100, 30);
  ASSERT_TRUE(tui->wait_for_screen(kKeyTab)) << tui->screen();
  EXPECT_EQ(tui->screen().find("qqqq"), std::string::npos) << tui->screen();
  tui->keys({"Escape"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(AccountScreenEndToEnd, SigtermWhileTheScreenOwnsTheTerminalGivesItBack) {
  auto tui = start();
  ASSERT_TRUE(tui->wait_for_screen(kKeyTab)) << tui->screen();
  const std::optional<int> pid = tui->program_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_EQ(tui->wait_for_exit(), 143);
  // The alternate screen was left: the account page is gone from view.
  EXPECT_TRUE(tui->wait_until_gone("Kelvane Account")) << tui->screen();
}

// Browser pairing is offered only against the built-in service address, so
// this runs in a build configured with
// -DKELVANE_DEFAULT_API_BASE_URL=http://127.0.0.1:PORT, the stand-in then
// listening on PORT; other builds skip it (the pairing through the screen
// is also run in-process, in account_screen_test.cpp).
TEST(AccountPairingEndToEnd, ApprovingInTheBrowserConnectsTheAccountThroughAResize) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string base = config::default_api_base_url();
  constexpr std::string_view kLocal = "http://127.0.0.1:";
  if (!base.starts_with(kLocal)) GTEST_SKIP() << "the built-in service address is not a local stand-in";
  testing::StandIn svc(std::stoi(base.substr(kLocal.size())));
  svc.on("POST", "/v1/platform/desktop/kelvane/pairings").json(200, hosted::pairing_created(base, 500));
  auto poll = svc.on("POST", "/v1/platform/desktop/kelvane/pairings/poll");
  for (int i = 0; i < 8; ++i) poll.json(200, hosted::pairing_pending());
  poll.json(200, hosted::pairing_approved("k-browser", "prj_1", "Demo"));
  hosted::serve_catalogue(svc);
  hosted::serve_remote_sessions(svc);

  testing::TempDir home;
  const std::filesystem::path bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home.path() / "work");
  {
    std::ofstream opener(bin / "xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (bin / "opened.txt").string() << "'\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  testing::EnvMap env = testing::home_environment(home.path());
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  TmuxSession tui(KELVANE_BINARY, {}, env, home.path() / "work", 120, 40);

  ASSERT_TRUE(tui.wait_for_screen(kKeyTab)) << tui.screen();
  tui.keys({"Left"});
  ASSERT_TRUE(tui.wait_for_screen("Enter start pairing")) << tui.screen();
  tui.keys({"Enter"});
  ASSERT_TRUE(tui.wait_for_all({"User code: ABCD-EFGH", "Verification URL: " + base + "/verify"}))
      << tui.screen();
  EXPECT_EQ(tui.screen().find("s1"), std::string::npos);  // the pairing secret
  tui.keys({"o"});
  ASSERT_TRUE(tui.wait_for_screen("Reopened the pairing page in your browser.")) << tui.screen();
  tui.resize(20, 5);
  std::this_thread::sleep_for(200ms);
  tui.resize(120, 40);

  ASSERT_TRUE(tui.wait_for_screen("Composer")) << tui.screen();
  std::ifstream opened(bin / "opened.txt");
  std::stringstream urls;
  urls << opened.rdbuf();
  EXPECT_EQ(urls.str(), base + "/verify\n" + base + "/verify\n");
  std::ifstream config(home.path() / ".config" / "kelvane" / "config.toml");
  std::stringstream text;
  text << config.rdbuf();
  EXPECT_NE(text.str().find("api_key = \"k-browser\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("model = \"m1\""), std::string::npos) << text.str();
  for (const auto& request : svc.requests_to("POST", "/v1/platform/desktop/kelvane/pairings/poll")) {
    EXPECT_FALSE(request.header("x-api-key"));
  }
  tui.keys({"C-q"});
  EXPECT_EQ(tui.wait_for_exit(), 0);
}

}  // namespace
}  // namespace kelvane::account
