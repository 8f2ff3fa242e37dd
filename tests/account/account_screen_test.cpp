// The account screen drawn into memory: what each state shows (and what it
// never shows: the key, the pairing secret, control characters from the
// service), the model picker, a window too small for the layout; and the
// screen's loop driving a whole browser pairing against the stand-in, with
// a stand-in `xdg-open` on PATH, through a resize to 20x5.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/browser.hpp"
#include "account/draw.hpp"
#include "account/run.hpp"
#include "config/file_config.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "term/memory_backend.hpp"
#include "text/display_width.hpp"

namespace kelvane::account {
namespace {

namespace hosted = kelvane::testing::hosted;
using namespace std::chrono_literals;

// By default the model has no display name and is not the default, so a test spells out only what
// it is about.
protocol::ModelSummary drawn_model(std::string id, std::string display = "", bool is_default = false) {
  protocol::ModelSummary m;
  m.id = std::move(id);
  m.display_name = std::move(display);
  m.is_default = is_default;
  return m;
}

// Every row ends in a line feed, the last one too, so the number of line feeds is the number of
// rows. A search for a phrase succeeds only when the phrase stands on one row.
std::string joined(const term::Buffer& buffer) {
  std::string out;
  for (std::uint16_t y = 0; y < buffer.size().height; ++y) out += buffer.row_text(y) + "\n";
  return out;
}

// Draws a state into a buffer without a loop, a terminal or a service: the tests set the state's
// fields by hand and search the text that comes out.
class AccountDrawTest : public ::testing::Test {
 protected:
  // The default address is not the built-in one, so the browser tab is unavailable unless a test
  // passes `default_api_base_url()`. The platform drops any work it is given and opens nothing,
  // which keeps these tests free of threads and processes.
  AccountState make(std::string base = "http://127.0.0.1:9") {
    AccountSetupContext context;
    context.api_base_url = std::move(base);
    return AccountState(paths_, context,
                        AccountPlatform{.spawn = [](auto) {},
                                        .open_url = [](auto&) { return std::optional<std::string>(); }});
  }

  // The buffer is reset to the size before each draw, so one test can draw several states and
  // sizes without traces of the frame before.
  std::string shown(const AccountState& state, term::Size size = {120, 40}) {
    buffer_.reset(size);
    term::Frame frame{buffer_, std::nullopt};
    draw(frame, state);
    return joined(buffer_);
  }

  testing::TempDir dir_;
  // Built from `dir_`, which must stay declared above it: the paths then lie under a temporary
  // home and not under the user's own.
  config::AppPaths paths_ = config::app_paths_from({.home = dir_.path().string()});
  term::Buffer buffer_;
};

TEST_F(AccountDrawTest, TheFirstFrameShowsTheKeyTabAndTheStatus) {
  AccountState s = make();
  // A display name of blanks must count as none. With no model id either, the status reads "none
  // yet"; once the id is set below, the id is shown although the blank name is still there; a real
  // name then takes the place of the id.
  s.preferred_model_display_name = "   ";
  const std::string text = shown(s);
  for (const char* want :
       {"┌Kelvane Account", " Connect In Browser │ Paste API Key ", "┌API Key",
        "Paste an API key from the hosted dashboard and press Enter.", "API key: (empty)", "┌Current Status",
        "API base URL: http://127.0.0.1:9", "Saved key: missing", "Preferred model: none yet", "Mode: ready",
        "┌Actions", "Left/Right switch tabs  Enter save API key  Esc exit"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  s.preferred_model = "m-id";
  EXPECT_NE(shown(s).find("Preferred model: m-id"), std::string::npos);
  s.preferred_model_display_name = "Model Name";
  EXPECT_NE(shown(s).find("Preferred model: Model Name"), std::string::npos);
}

// A key saved here serves this process, but a key variable is read first at
// the next start: the status says so, naming the variable.
TEST_F(AccountDrawTest, TheStatusNamesTheKeyVariableThatWinsAtTheNextStart) {
  AccountState s = make();
  // Without a key variable the sentence must be absent. The window is 240 columns wide so that the
  // whole sentence stays on one row, where the search can find it.
  EXPECT_EQ(shown(s, {240, 40}).find("wins over the saved key"), std::string::npos);
  s.key_variable = "KELVANET_API_KEY";
  EXPECT_NE(
      shown(s, {240, 40}).find("KELVANET_API_KEY is set: it wins over the saved key at the next start."),
      std::string::npos)
      << shown(s, {240, 40});
}

TEST_F(AccountDrawTest, TheKeyIsMaskedCharacterByCharacter) {
  AccountState s = make();
  // These are 40 characters: 38 letters, one that takes more than one byte in UTF-8, and a
  // trailing blank. Masking by bytes would draw too many marks, and trimming before masking too
  // few.
  s.api_key_input = std::string(38, 'k') + "é ";
  const std::string text = shown(s);
  std::string marks;
  for (int i = 0; i < 40; ++i) marks += kKeyMask;
  EXPECT_NE(text.find("API key: " + marks + " "), std::string::npos) << text;
  // The first check alone would also pass if extra marks stood in front of the 40 only after some
  // other label; ruling out a run of 41 anywhere fixes the number exactly.
  EXPECT_EQ(text.find(marks + std::string(kKeyMask)), std::string::npos) << text;
  EXPECT_EQ(text.find("kkk"), std::string::npos);
}

TEST_F(AccountDrawTest, APairingShowsItsPageAndCodeButNeverItsSecretOrControlCharacters) {
  // The built-in address is what makes the browser tab offer pairing. The state is then taken
  // through its stages by hand: no pairing, one being started, and one with the service's reply.
  AccountState s = make(config::default_api_base_url());
  s.tab = AccountTab::Browser;
  EXPECT_NE(shown(s).find("Press Enter to start a new hosted browser pairing flow."), std::string::npos);
  s.pairing = PairingStarting{};
  EXPECT_NE(shown(s).find("Starting hosted browser pairing..."), std::string::npos);
  // The id and the secret carry text that occurs nowhere else, so finding either in the frame
  // means that it was drawn. The user code holds an escape sequence that would clear a real
  // terminal, and the error below holds a bell.
  s.pairing = protocol::KelvanePairingCreateResponse{.pairing_id = "pid-hidden",
                                                     .pairing_secret = "secret-hidden",
                                                     .user_code = "AB\x1b[2JCD",
                                                     .verification_url = "https://v.test/p",
                                                     .expires_at = "tomorrow-ish",
                                                     .poll_interval_ms = 0};
  s.status_message = "status line";
  s.error_message = "error\x07 line";
  const std::string text = shown(s);
  for (const char* want : {"┌Browser Pairing", "Verification URL: https://v.test/p",
                           "Expires at: tomorrow-ish", "The browser window should already be open.",
                           "Press `o` to reopen it, or `Esc` to stop polling in Kelvane.", "status line",
                           "Enter start pairing"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("secret-hidden"), std::string::npos);
  EXPECT_EQ(text.find("pid-hidden"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  // Only the part before the escape character is checked; how the rest of the code is drawn is
  // left open.
  EXPECT_NE(text.find("User code: AB"), std::string::npos);
}

TEST_F(AccountDrawTest, AnUnavailableBrowserTabHidesTheMessages) {
  AccountState s = make();
  s.tab = AccountTab::Browser;
  // Both messages are set before the first draw and not touched again, so the change of tab alone
  // must account for their appearing in the second one.
  s.status_message = "the status";
  s.error_message = "the error";
  std::string text = shown(s);
  EXPECT_NE(text.find("Use the Paste API Key tab instead."), std::string::npos);
  EXPECT_NE(text.find("Browser pairing unavailable"), std::string::npos);
  EXPECT_EQ(text.find("the status"), std::string::npos);
  EXPECT_EQ(text.find("the error"), std::string::npos);
  s.tab = AccountTab::ApiKey;
  text = shown(s);
  EXPECT_NE(text.find("the status"), std::string::npos);
  EXPECT_NE(text.find("the error"), std::string::npos);
}

TEST_F(AccountDrawTest, ThePickerListsRowsAlignedAndClampsItsSelection) {
  AccountState s = make();
  // The second model has a blank display name, so its row must fall back to the id. The selection
  // of 9 lies far beyond the two rows.
  s.model_picker = ModelPickerState{.models = {drawn_model("m-a", "Alpha", true), drawn_model("m-b", "  ")},
                                    .filter = "",
                                    .account = {},
                                    .selected = 9};
  std::string text = shown(s);
  // The selection is clamped to the last row, which gets the `>>` mark. "[default]" and the blank
  // brackets are both nine characters wide, and the mark is as wide as the three blanks in its
  // place, so the names line up.
  for (const char* want : {"Choose A Model (type to filter)", "Available Models", "Enter save  Esc cancel",
                           "   [default] Alpha (m-a)", ">> [       ] m-b (m-b)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Clamping is a matter of drawing only: the state is passed as const and keeps its 9.
  EXPECT_EQ(s.model_picker->selected, 9u);
  // With no row left to select, the mark goes to the notice instead.
  s.model_picker->filter = "zz";
  text = shown(s);
  EXPECT_NE(text.find(">> No matching models."), std::string::npos) << text;
}

TEST_F(AccountDrawTest, AWindowTooSmallForTheLayoutStillDraws) {
  AccountState s = make();
  s.model_picker = ModelPickerState{.models = {drawn_model("m")}, .filter = "", .account = {}, .selected = 0};
  // The sizes cover a small window, a single cell, no cells at all, and a wide window too low for
  // the boxes.
  for (term::Size size : {term::Size{20, 5}, term::Size{1, 1}, term::Size{0, 0}, term::Size{300, 2}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const std::string text = shown(s, size);
    // Every row of the window, none wider than it, and something on it
    // whenever there is room for anything.
    std::size_t rows = 0;
    // Each turn of the loop takes one row up to its line feed. Width is measured in terminal
    // columns and not in bytes, since the borders are multi-byte characters. For the empty window
    // the text is empty, so no row is counted, which matches its height of 0.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, ++rows) {
      EXPECT_LE(text::display_width(std::string_view(text).substr(at, end - at)), size.width);
    }
    EXPECT_EQ(rows, size.height);
    if (size.width > 0 && size.height > 0) {
      EXPECT_NE(text.find_first_not_of(" \n"), std::string::npos) << text;
    }
  }
}

// A terminal in memory whose idle moments call back into the test, so that
// keys and resizes can follow what the screen shows.
class ScriptedBackend : public term::MemoryBackend {
 public:
  using MemoryBackend::MemoryBackend;
  // Runs on the thread that reads events, inside the read itself. It may push keys or resize; what
  // it pushes is seen by a later read, as the current one still returns its timeout.
  std::function<void(ScriptedBackend&)> on_idle;
  term::InputEvent read_event(task::Deadline deadline, std::stop_token stop) override {
    term::InputEvent event = MemoryBackend::read_event(deadline, stop);
    if (event.kind == term::InputKind::TimedOut) {
      if (on_idle) on_idle(*this);
      // Keeps a loop whose reads come back at once from spinning, and gives the tasks on other
      // threads time to get on.
      std::this_thread::sleep_for(5ms);
    }
    return event;
  }
  std::string text() const {
    std::string out;
    for (const std::string& line : lines()) out += line + "\n";
    return out;
  }
};

// Runs the screen's real loop against a local service. Tasks get real threads and the browser is
// opened through `open_in_browser`, with a script found first on PATH that only records what it
// was asked to open.
class AccountLoopTest : public ::testing::Test {
 protected:
  AccountLoopTest() {
    const std::filesystem::path script = bin_.path() / "xdg-open";
    std::ofstream out(script);
    // The script appends each argument on a line of its own, so the file shows how many times it
    // ran and with what.
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (bin_.path() / "opened.txt").string() << "'\n";
    // Closed before anything can run the script, so that its text is written out and no handle
    // still holds it open for writing.
    out.close();
    ::chmod(script.c_str(), 0755);
  }

  // When the script has never run there is no file, and the result is the empty string; a test can
  // therefore check that nothing was opened.
  std::string opened() const {
    std::ifstream in(bin_.path() / "opened.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  /// A screen against the stand-in with the browser flow offered, as it is
  /// against the built-in address.
  AccountState pairing_screen() {
    AccountSetupContext context;
    context.api_base_url = svc_.base_url();
    AccountState state(
        paths_, context,
        AccountPlatform{.spawn = [this](std::function<void()> work) { tasks_.emplace_back(std::move(work)); },
                        .open_url = [](const std::string& url) { return open_in_browser(url); }});
    state.browser_pairing_available = true;
    return state;
  }

  // The screen's tasks run on threads of their own, as in the program, but
  // are waited for here: a task still polling when the test ends would
  // outlive the stand-in it talks to.
  ~AccountLoopTest() override {
    // The body runs before any member is destroyed, so the service, PATH and the directories are
    // still there while the tasks finish. A thread still joinable when the vector is destroyed
    // would end the program. There is no time limit here: a test must bring its pairing to an end,
    // or this waits on it.
    for (std::thread& task : tasks_) task.join();
  }

  testing::TempDir dir_;
  testing::TempDir bin_;
  // Declared after `bin_`, whose path it needs. The system directories stay on PATH because the
  // script needs a shell and its tools.
  testing::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  config::AppPaths paths_ = config::app_paths_from({.home = dir_.path().string()});
  testing::StandIn svc_;
  std::vector<std::thread> tasks_;
};

TEST_F(AccountLoopTest, ABrowserPairingThroughTheScreenSavesTheApprovedAccount) {
  svc_.on("POST", "/v1/platform/desktop/kelvane/pairings")
      .json(200, hosted::pairing_created(svc_.base_url(), 0));
  // Two pending replies come before the approval, so the screen has to go on polling and is seen
  // waiting.
  svc_.on("POST", "/v1/platform/desktop/kelvane/pairings/poll")
      .json(200, hosted::pairing_pending())
      .json(200, hosted::pairing_pending())
      .json(200, hosted::pairing_approved("k-paired", "prj_9", "Demo"));
  hosted::serve_catalogue(svc_, "m-paired");

  AccountState state = pairing_screen();
  ScriptedBackend backend({100, 30});
  term::Terminal terminal(backend, term::ColorMode::NoColor);
  // Queued before the loop starts: Left goes from the key tab to the browser tab, and Enter starts
  // the pairing.
  backend.push_key(term::KeyEvent::key(term::KeyCode::Left));
  backend.push_key(term::KeyEvent::key(term::KeyCode::Enter));
  bool resized = false;
  std::string while_waiting;
  backend.on_idle = [&](ScriptedBackend& b) {
    // Acts once, at the first idle moment with an active pairing. The screen is copied before the
    // resize, because 20x5 has no room for the code and the status that are checked later.
    if (!resized && std::holds_alternative<PairingActive>(state.pairing)) {
      while_waiting = b.text();
      b.resize({20, 5});
      resized = true;
    }
  };
  const AccountScreenResult result = run_loop(terminal, backend, state);
  // Must be an ASSERT: the `std::get` below throws when the result holds the other alternative.
  ASSERT_TRUE(std::holds_alternative<ConfiguredAccount>(result));
  const ConfiguredAccount& account = std::get<ConfiguredAccount>(result);
  EXPECT_EQ(account.api_key, "k-paired");
  EXPECT_EQ(account.project_name, "Demo");
  EXPECT_EQ(account.model.id, "m-paired");
  // Shows that the callback did act; without it the checks of the copied screen would fail with
  // nothing to explain why.
  EXPECT_TRUE(resized);
  EXPECT_NE(while_waiting.find("User code: ABCD-EFGH"), std::string::npos) << while_waiting;
  EXPECT_NE(while_waiting.find("Mode: Waiting for browser"), std::string::npos) << while_waiting;
  // Equality with a single line means that the page was opened exactly once, resize or not.
  EXPECT_EQ(opened(), svc_.base_url() + "/verify\n");
  // Read back from disk, so this checks what the next start would find and not just the result in
  // memory.
  const config::FileConfig saved = config::load_file_config(paths_);
  EXPECT_EQ(saved.api_key, "k-paired");
  EXPECT_EQ(saved.model, "m-paired");
  EXPECT_EQ(saved.api_base_url, svc_.base_url());
}

TEST_F(AccountLoopTest, AVerificationPageThatIsNoWebAddressIsNeverOpened) {
  // The first address begins with a dash, which a command could take for an option; the second has
  // a scheme other than http or https.
  for (const std::string url : {"-https://evil.test", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    nlohmann::json created = hosted::pairing_created(svc_.base_url(), 0);
    created["verification_url"] = url;
    svc_.reset("POST", "/v1/platform/desktop/kelvane/pairings");
    svc_.on("POST", "/v1/platform/desktop/kelvane/pairings").json(200, created);
    // The only reply set up for polling is a pending one, so no approval ends the loop; the keys
    // pushed below have to.
    svc_.on("POST", "/v1/platform/desktop/kelvane/pairings/poll").json(200, hosted::pairing_pending());

    AccountState state = pairing_screen();
    ScriptedBackend backend({120, 30});
    term::Terminal terminal(backend, term::ColorMode::NoColor);
    backend.push_key(term::KeyEvent::key(term::KeyCode::Left));
    backend.push_key(term::KeyEvent::key(term::KeyCode::Enter));
    bool reopened = false;
    std::string shown;
    // A small script in steps: wait for the active pairing, press `o` once, wait until the refusal
    // is on the screen, then copy it and leave. `reopened` and `shown` remember the step, so that
    // no key is pushed twice while the loop stays idle.
    backend.on_idle = [&](ScriptedBackend& b) {
      if (!std::holds_alternative<PairingActive>(state.pairing)) return;
      if (!reopened) {
        b.push_key(term::KeyEvent::character(U'o'));
        reopened = true;
      } else if (shown.empty() && b.text().find("Could not reopen") != std::string::npos) {
        shown = b.text();
        b.push_key(term::KeyEvent::key(term::KeyCode::Esc));  // stops the pairing
        b.push_key(term::KeyEvent::key(term::KeyCode::Esc));  // leaves
      }
    };
    const AccountScreenResult result = run_loop(terminal, backend, state);
    EXPECT_TRUE(std::holds_alternative<AccountSetupExit>(result));
    EXPECT_EQ(state.error_message, std::nullopt);  // cleared by stopping the pairing
    EXPECT_NE(shown.find("Could not reopen the browser: refusing to open non-http(s) URL"), std::string::npos)
        << shown;
    // Covers both ways to the browser: the opening that follows a new pairing by itself, and the
    // one asked for with `o`.
    EXPECT_EQ(opened(), "");
    // Leaving without an approved account must not create the file.
    EXPECT_FALSE(std::filesystem::exists(paths_.config_file));
  }
}

}  // namespace
}  // namespace kelvane::account
