// The account screen's state: its start, the keys it takes with and
// without the model picker, the events of its background tasks, and the
// saving of the account. Background work is recorded, not run.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"
#include "config/file_config.hpp"
#include "error/error.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::account {
namespace {

using term::KeyCode;
using term::KeyEvent;

KeyEvent key(KeyCode code) { return KeyEvent::key(code); }
// `c` is a whole code point, so a single event can carry a character that takes several bytes in
// UTF-8, such as é.
KeyEvent ch(char32_t c, std::uint8_t mods = 0) { return KeyEvent::character(c, mods); }

// With `display` left empty the screen has only the id to show, which is why the picker test ends
// with 'gamma' in its status line.
protocol::ModelSummary state_model(std::string id, std::string display = "", bool is_default = false) {
  protocol::ModelSummary m;
  m.id = std::move(id);
  m.display_name = std::move(display);
  m.is_default = is_default;
  return m;
}

// The tests hand this answer to `apply_event` as if a task had fetched it, or assign it straight
// to `pairing`, which then holds `PairingActive`. Its `verification_url` is what `opened_` is
// later compared with.
protocol::KelvanePairingCreateResponse created() {
  return {.pairing_id = "p1",
          .pairing_secret = "s1",
          .user_code = "ABCD",
          .verification_url = "https://example.test/verify",
          .expires_at = "2030-01-01T00:00:00Z",
          .poll_interval_ms = 0};
}

// Each test plays the part of the background tasks: work that the state starts only lands in
// `spawned_`, and the test then feeds in the events it wants, in the order it wants. No thread or
// network timing can change a result.
class AccountStateTest : public ::testing::Test {
 protected:
  // The default address is not the built-in one, so browser pairing is off unless a test passes
  // `config::default_api_base_url()`. The platform callbacks capture the fixture, so the state
  // must not outlive it.
  AccountState make(std::string base_url = "http://127.0.0.1:9", bool saved_key = false) {
    AccountSetupContext context;
    context.api_base_url = std::move(base_url);
    context.has_saved_key = saved_key;
    context.preferred_model = "pref";
    // `spawn` stores the work without calling it, so the size of `spawned_` is the number of tasks
    // started so far in the whole test, over every state the test makes.
    AccountPlatform platform{
        .spawn = [this](std::function<void()> work) { spawned_.push_back(std::move(work)); },
        .open_url =
            [this](const std::string& url) {
              opened_.push_back(url);
              // An empty optional means the page was opened; a string is the reason it was not.
              // The member is read at each call, so a test can set `open_failure_` after the state
              // has been built.
              return open_failure_;
            },
    };
    return AccountState(paths_, context, platform);
  }

  // For ASCII text only: each byte becomes one key event, so an é in UTF-8 would arrive as two
  // characters. The outcome of each key is dropped, and the empty sender will do because the
  // recorded work is not run.
  static void type(AccountState& s, std::string_view text) {
    // The cast keeps a byte above 0x7F from being sign-extended into a huge `char32_t` where
    // `char` is signed.
    for (char c : text) (void)s.handle_key(ch(static_cast<unsigned char>(c)), {});
  }

  testing::TempDir dir_;
  // Must stay below `dir_`: members are initialised in the order they are declared, and this one
  // reads the path of the temporary directory.
  config::AppPaths paths_ = config::app_paths_from({.home = dir_.path().string()});
  std::vector<std::function<void()>> spawned_;
  std::vector<std::string> opened_;
  std::optional<std::string> open_failure_;
};

TEST_F(AccountStateTest, ANewScreenOpensOnTheKeyTabWithNothingUnderWay) {
  const AccountState s = make();
  EXPECT_EQ(s.tab, AccountTab::ApiKey);
  EXPECT_TRUE(std::holds_alternative<PairingIdle>(s.pairing));
  // Zero means that no flow has been started; the first start raises it to 1, the number the later
  // tests put into their events.
  EXPECT_EQ(s.flow_id, 0u);
  EXPECT_EQ(s.api_key_input, "");
  // Tests whether anything is set at all, not what it says: a message holding an empty string
  // would fail here too.
  EXPECT_FALSE(s.busy_label || s.status_message || s.error_message || s.model_picker);
  EXPECT_EQ(s.preferred_model, "pref");
  EXPECT_EQ(tab_title(AccountTab::Browser), "Connect In Browser");
  EXPECT_EQ(tab_title(AccountTab::ApiKey), "Paste API Key");
}

// The address is compared without regard to letter case, outer blanks and trailing slashes, while
// a further path or a port makes it another server. An empty address does not count as the
// built-in one.
TEST_F(AccountStateTest, PairingIsOfferedOnlyAgainstTheBuiltInAddress) {
  const std::string base = config::default_api_base_url();
  std::string upper;
  // `std::toupper` is undefined for negative values other than EOF, hence the cast to `unsigned
  // char` first.
  for (char c : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string url;
    bool offered;
  } cases[] = {
      {base, true},          {upper, true},           {"  " + base + "///  ", true},
      {base + "/v1", false}, {base + ":8443", false}, {"http://127.0.0.1:9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const AccountState s = make(c.url);
    EXPECT_EQ(s.browser_pairing_available, c.offered);
    EXPECT_EQ(s.api_base_url, c.url);  // kept untrimmed
  }
}

TEST_F(AccountStateTest, TaskSettingsComeFromNoFlagFileOrEnvironment) {
  // The call passes only paths, address, key and theme. The other values checked below must
  // therefore come from fixed defaults, and changing one of those defaults means changing this
  // test.
  const config::RuntimeConfig r = account_runtime(paths_, "https://x.test", "", theme::ThemeName::Mono);
  EXPECT_EQ(r.api_key, "");
  EXPECT_EQ(r.api_base_url, "https://x.test");
  EXPECT_EQ(r.model, "__kelvane_model_catalog__");
  EXPECT_EQ(r.theme, theme::ThemeName::Mono);
  EXPECT_EQ(r.command_timeout_secs, 120u);
  // 131072 is 128 × 1024 bytes.
  EXPECT_EQ(r.max_tool_output_bytes, 131072u);
  EXPECT_EQ(r.daemon_port, 8765);
  EXPECT_EQ(r.daemon_host, "127.0.0.1");
  EXPECT_EQ(r.parallel_agent_limit, 3u);
  EXPECT_EQ(r.paths, paths_);
}

TEST_F(AccountStateTest, TheKeyFieldTakesWholeCharactersOnlyWhenIdleOnItsTab) {
  AccountState s = make();
  type(s, "ab");
  (void)s.handle_key(ch(U'é'), {});
  (void)s.handle_key(ch(U'C', term::kShift), {});  // Shift is no modifier here
  (void)s.handle_key(ch(U'x', term::kAlt), {});
  // Alt, like Shift, does not keep a character out of the field: Alt with x adds a plain x.
  EXPECT_EQ(s.api_key_input, "abéCx");
  (void)s.handle_key(key(KeyCode::Backspace), {});
  (void)s.handle_key(key(KeyCode::Backspace), {});
  (void)s.handle_key(key(KeyCode::Backspace), {});
  // Three presses remove x, C and é. Since é is two bytes in UTF-8, erasing byte by byte would
  // have left its first byte behind as broken text.
  EXPECT_EQ(s.api_key_input, "ab");
  (void)s.handle_key(ch(U'z', term::kControl), {});  // a character with Ctrl: nothing
  (void)s.handle_key(key(KeyCode::Up), {});
  EXPECT_EQ(s.api_key_input, "ab");
  // On the browser tab typing goes nowhere.
  (void)s.handle_key(key(KeyCode::Tab), {});
  EXPECT_EQ(s.tab, AccountTab::Browser);
  type(s, "q");
  (void)s.handle_key(key(KeyCode::Backspace), {});
  EXPECT_EQ(s.api_key_input, "ab");
  (void)s.handle_key(key(KeyCode::Right), {});
  EXPECT_EQ(s.tab, AccountTab::ApiKey);
  (void)s.handle_key(key(KeyCode::Left), {});
  // Tab, Right and Left have each been pressed once, and each time the other tab came up, so with
  // two tabs the starting side does not matter.
  EXPECT_EQ(s.tab, AccountTab::Browser);
}

TEST_F(AccountStateTest, SubmittingTrimsTheKeyAndABusyFieldStillSubmitsAgain) {
  AccountState s = make();
  // Blanks alone trim down to nothing, so Enter sets an error, starts no task and keeps the screen
  // open.
  type(s, "   ");
  EXPECT_TRUE(std::holds_alternative<Continue>(s.handle_key(key(KeyCode::Enter), {})));
  EXPECT_EQ(s.error_message, "Paste an API key first.");
  EXPECT_TRUE(spawned_.empty());

  // Set directly, with blanks on both sides, to show below that submitting leaves the field as it
  // was typed.
  s.api_key_input = "  sk-1 ";
  (void)s.handle_key(key(KeyCode::Enter), {});
  EXPECT_EQ(s.busy_label, "Validating API key");
  EXPECT_FALSE(s.error_message || s.status_message);
  EXPECT_EQ(s.api_key_input, "  sk-1 ");
  EXPECT_EQ(spawned_.size(), 1u);
  type(s, "x");
  (void)s.handle_key(key(KeyCode::Backspace), {});
  // While a busy label is set, neither typing nor Backspace reaches the field, so the text stays
  // what it was when submitted.
  EXPECT_EQ(s.api_key_input, "  sk-1 ");
  (void)s.handle_key(key(KeyCode::Enter), {});
  // Enter is not held back by the busy label: a second validation is started next to the first.
  EXPECT_EQ(spawned_.size(), 2u);
}

// Each block has its own state, but `spawned_` belongs to the fixture and keeps counting from one
// block to the next.
TEST_F(AccountStateTest, CtrlCAndEscLeaveUnlessAPairingWaitsForApproval) {
  {
    AccountState s = make();
    EXPECT_TRUE(std::holds_alternative<AccountSetupExit>(s.handle_key(ch(U'c', term::kControl), {})));
  }
  {
    AccountState s = make();
    EXPECT_TRUE(std::holds_alternative<AccountSetupExit>(s.handle_key(key(KeyCode::Esc), {})));
  }
  {
    // Enter on the browser tab starts a pairing only against the built-in address, so the default
    // of `make` would not do here.
    AccountState s = make(config::default_api_base_url());
    s.tab = AccountTab::Browser;
    (void)s.handle_key(key(KeyCode::Enter), {});
    EXPECT_TRUE(std::holds_alternative<PairingStarting>(s.pairing));
    EXPECT_EQ(s.flow_id, 1u);
    EXPECT_EQ(s.busy_label, "Starting hosted browser connect");
    EXPECT_EQ(spawned_.size(), 1u);
    // The pairing has been asked for but not yet created, so there is no approval to wait for and
    // Esc still leaves the screen. Only `PairingActive` turns Esc into a cancel.
    EXPECT_TRUE(std::holds_alternative<AccountSetupExit>(s.handle_key(key(KeyCode::Esc), {})));
  }
  {
    AccountState s = make(config::default_api_base_url());
    s.tab = AccountTab::Browser;
    (void)s.handle_key(key(KeyCode::Enter), {});
    (void)s.apply_event(event::PairingStarted{.flow_id = 1, .pairing = created()}, {});
    EXPECT_TRUE(std::holds_alternative<Continue>(s.handle_key(key(KeyCode::Esc), {})));
    // Stopping raises the number from 1 to 2 although no new flow begins. Events still under way
    // carry 1, no longer match and are dropped.
    EXPECT_EQ(s.flow_id, 2u);
    EXPECT_TRUE(std::holds_alternative<PairingIdle>(s.pairing));
    EXPECT_FALSE(s.busy_label);
    EXPECT_EQ(s.status_message, "Browser pairing stopped in Kelvane. You can restart it anytime.");
    // The stopped flow's approval changes nothing.
    (void)s.apply_event(event::PairingApproved{.flow_id = 1, .account = {.api_key = "k"}}, {});
    EXPECT_FALSE(s.busy_label);
    EXPECT_EQ(spawned_.size(), 2u);  // two pairing starts, no preparation
  }
}

TEST_F(AccountStateTest, OReopensTheActivePairingPageAndIsTypedOtherwise) {
  AccountState s = make(config::default_api_base_url());
  // Without an active pairing, o is an ordinary character of the key.
  type(s, "o");
  EXPECT_EQ(s.api_key_input, "o");
  // Assigned directly, so the tab stays on the key field and no busy label is set; otherwise the o
  // below could be lost for another reason than the shortcut.
  s.pairing = created();
  (void)s.apply_event(event::KeyValidationFailed{.message = "bad"}, {});
  type(s, "o");
  // The second o was taken as the shortcut before it could reach the field, even on the key tab.
  EXPECT_EQ(s.api_key_input, "o");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.test/verify"});
  EXPECT_EQ(s.status_message, "Reopened the pairing page in your browser.");
  // A successful reopening sets the status but leaves an older error standing.
  EXPECT_EQ(s.error_message, "bad");
  // Only the small letter is the shortcut, so a key containing O can still be typed during a
  // pairing.
  type(s, "O");
  EXPECT_EQ(s.api_key_input, "oO");
  open_failure_ = "xdg-open exited with status 3";
  type(s, "o");
  EXPECT_EQ(s.error_message, "Could not reopen the browser: xdg-open exited with status 3");
}

TEST_F(AccountStateTest, EnterOnTheBrowserTabAgainstAnotherServerOnlyExplains) {
  AccountState s = make("http://127.0.0.1:9");
  s.tab = AccountTab::Browser;
  // Set beforehand to show that the refusal touches the error alone.
  s.status_message = "kept";
  (void)s.handle_key(key(KeyCode::Enter), {});
  EXPECT_EQ(s.error_message, "Browser connect is only available against the hosted API default.");
  EXPECT_EQ(s.status_message, "kept");
  EXPECT_TRUE(spawned_.empty());
}

// Follows one state through three flows and a second state through two. The number in each event
// has to match `flow_id`, which goes up by one with every start.
TEST_F(AccountStateTest, PairingEventsOfTheCurrentFlowDriveTheScreen) {
  AccountState s = make(config::default_api_base_url());
  s.tab = AccountTab::Browser;
  (void)s.handle_key(key(KeyCode::Enter), {});
  (void)s.apply_event(event::PairingStarted{.flow_id = 1, .pairing = created(), .browser_error = "no opener"},
                      {});
  ASSERT_TRUE(std::holds_alternative<PairingActive>(s.pairing));
  EXPECT_EQ(s.busy_label, "Waiting for browser approval");
  EXPECT_EQ(s.status_message, "Browser flow started. Finish login or signup in the browser window.");
  // A browser that does not open is no end of the pairing: the flow stays active, and the error
  // stands beside the status so the user can still go on.
  EXPECT_EQ(s.error_message, "Could not open the browser automatically: no opener");

  // A new flow over the old one: the old flow's events are dropped.
  (void)s.handle_key(key(KeyCode::Enter), {});
  // Enter over an active pairing starts the next flow at once, with no Esc needed first.
  EXPECT_EQ(s.flow_id, 2u);
  (void)s.apply_event(event::PairingStarted{.flow_id = 1, .pairing = created()}, {});
  // Had the event of flow 1 been accepted, the state would now hold `PairingActive`.
  EXPECT_TRUE(std::holds_alternative<PairingStarting>(s.pairing));

  // The words of a message never decide: a failure that quotes a 404 is
  // still a failure.
  (void)s.apply_event(event::PairingFailed{.flow_id = 2,
                                           .message = "pairing start failed with 500 Internal: pairing start "
                                                      "failed with 404"},
                      {});
  EXPECT_EQ(s.error_message, "pairing start failed with 500 Internal: pairing start failed with 404");
  // An ordinary failure leaves pairing on offer, so the next Enter starts flow 3.
  EXPECT_TRUE(s.browser_pairing_available);

  (void)s.handle_key(key(KeyCode::Enter), {});
  (void)s.apply_event(
      event::PairingFailed{
          .flow_id = 3, .message = "pairing start failed with 404 Not Found", .start_unsupported = true},
      {});
  // What decides is the flag `start_unsupported`. It moves the user to the key tab, turns pairing
  // off for this state and gives a hint as status; the message in the event is not shown as an
  // error.
  EXPECT_EQ(s.tab, AccountTab::ApiKey);
  EXPECT_FALSE(s.browser_pairing_available);
  EXPECT_EQ(s.status_message,
            "Browser connect is not available on this server yet. Paste an API key instead.");
  EXPECT_FALSE(s.error_message);

  // A fresh state is needed, since `s` no longer offers pairing.
  AccountState t = make(config::default_api_base_url());
  t.tab = AccountTab::Browser;
  (void)t.handle_key(key(KeyCode::Enter), {});
  (void)t.apply_event(event::PairingExpired{.flow_id = 1, .message = "expired text"}, {});
  // An expiry is shown as status, in the event's own words, unlike a failure, which goes to the
  // error.
  EXPECT_EQ(t.status_message, "expired text");
  EXPECT_FALSE(t.busy_label);
  (void)t.handle_key(key(KeyCode::Enter), {});
  (void)t.apply_event(event::PairingApproved{.flow_id = 2, .account = {.api_key = "k", .project_name = "P"}},
                      {});
  // Approval leads straight into account preparation, so the busy label changes instead of being
  // cleared.
  EXPECT_EQ(t.busy_label, "Loading model catalog");
  EXPECT_EQ(t.status_message, "Browser approval completed. Finalizing Kelvane config.");
  EXPECT_EQ(spawned_.size(), 6u);  // three pairing starts on s, two on t, one preparation
}

TEST_F(AccountStateTest, KeyEventsNameTheProjectAndFailuresKeepThePairing) {
  // A project name of blanks counts as none. Any other name is shown as it came, so " Demo " keeps
  // its blanks inside the quotes.
  const struct {
    std::optional<std::string> project;
    std::string shown;
  } cases[] = {
      {std::nullopt, "Validated API key."},
      {"   ", "Validated API key."},
      {" Demo ", "Validated project ' Demo '."},
  };
  for (const auto& c : cases) {
    AccountState s = make();
    (void)s.apply_event(event::KeyValidated{.account = {.api_key = "k", .project_name = c.project}}, {});
    EXPECT_EQ(s.status_message, c.shown);
    EXPECT_EQ(s.busy_label, "Loading model catalog");
  }
  AccountState s = make();
  s.pairing = created();
  s.busy_label = "x";
  s.status_message = "kept";
  (void)s.apply_event(event::KeyValidationFailed{.message = "agent capability lookup failed with 401"}, {});
  // Validating a key and pairing are independent: a rejected key clears the busy label and sets
  // the error but does not end a waiting pairing.
  EXPECT_TRUE(std::holds_alternative<PairingActive>(s.pairing));
  EXPECT_FALSE(s.busy_label);
  EXPECT_EQ(s.status_message, "kept");
  EXPECT_EQ(s.error_message, "agent capability lookup failed with 401");
}

TEST_F(AccountStateTest, ThePickerFiltersMovesAndSavesTheChosenModel) {
  AccountState s = make();
  s.busy_label = "Loading model catalog";
  (void)s.apply_event(
      event::AccountPrepared{.selection = NeedsPicker{{state_model("alpha", "Fast Coder"),
                                                       state_model("beta", " "), state_model("gamma")}},
                             .account = {.api_key = "k-new"}},
      {});
  // Stops the test when there is no picker, because the code below dereferences it.
  ASSERT_TRUE(s.model_picker);
  EXPECT_FALSE(s.busy_label);
  EXPECT_EQ(s.status_message,
            "This key can see multiple models and no default was published. Pick one to continue.");
  // A reference into the state, valid only as long as the picker stays open; it is not used after
  // the Enter that saves.
  ModelPickerState& p = *s.model_picker;
  EXPECT_EQ(p.filtered_models().size(), 3u);
  (void)s.handle_key(key(KeyCode::Up), {});
  // The selection stops at both ends and does not wrap round: Up stays on row 0, and Down after
  // End stays on row 2 of three.
  EXPECT_EQ(p.selected, 0u);
  (void)s.handle_key(key(KeyCode::End), {});
  EXPECT_EQ(p.selected, 2u);
  (void)s.handle_key(key(KeyCode::Down), {});
  EXPECT_EQ(p.selected, 2u);
  // Ctrl-C is typed into the filter; the screen stays.
  EXPECT_TRUE(std::holds_alternative<Continue>(s.handle_key(ch(U'c', term::kControl), {})));
  EXPECT_EQ(p.filter, "c");
  // Editing the filter puts the selection back on the first row, here from 2 to 0, since the old
  // row may no longer be listed.
  EXPECT_EQ(p.selected, 0u);
  (void)s.handle_key(key(KeyCode::Backspace), {});
  (void)s.handle_key(key(KeyCode::Backspace), {});
  // The second Backspace meets an empty filter and does nothing.
  EXPECT_EQ(p.filter, "");
  // Across the blank between id and display name, any letter case.
  for (char c : std::string("A FAST")) (void)s.handle_key(ch(static_cast<unsigned char>(c)), {});
  // The searched text for the first model is "alpha fast coder", in which "a fast" runs from the
  // last letter of the id into the display name.
  ASSERT_EQ(p.filtered_models().size(), 1u);
  EXPECT_EQ(p.filtered_models()[0]->id, "alpha");
  for (char c : std::string("zz")) (void)s.handle_key(ch(static_cast<unsigned char>(c)), {});
  EXPECT_TRUE(p.filtered_models().empty());
  (void)s.handle_key(key(KeyCode::End), {});
  // With no rows there is no last one, so End must give 0 and not a number below it.
  EXPECT_EQ(p.selected, 0u);
  // Enter with nothing listed neither leaves the screen nor writes the configuration.
  EXPECT_TRUE(std::holds_alternative<Continue>(s.handle_key(key(KeyCode::Enter), {})));
  EXPECT_FALSE(std::filesystem::exists(paths_.config_file));

  // Written to the picker directly, not by keys, so the selection is not reset and can be put out
  // of range in the next line.
  p.filter = "";
  p.selected = 7;  // past the end: the last row is taken
  StepOutcome done = s.handle_key(key(KeyCode::Enter), {});
  ASSERT_TRUE(std::holds_alternative<ConfiguredAccount>(done));
  const ConfiguredAccount& account = std::get<ConfiguredAccount>(done);
  // Row 7 of three is brought back to index 2, which is gamma.
  EXPECT_EQ(account.model.id, "gamma");
  EXPECT_EQ(account.api_key, "k-new");
  EXPECT_EQ(account.api_base_url, "http://127.0.0.1:9");
  // Without a project name the text says "your account", and without a display name it gives the
  // id.
  EXPECT_EQ(s.status_message, "Connected to your account using 'gamma'.");
  // Read back from disk to show that the account was written and not just returned.
  const config::FileConfig saved = config::load_file_config(paths_);
  EXPECT_EQ(saved.api_key, "k-new");
  EXPECT_EQ(saved.model, "gamma");
  EXPECT_EQ(saved.api_base_url, "http://127.0.0.1:9");
}

TEST_F(AccountStateTest, EscClosesThePickerAndASecondListReplacesIt) {
  AccountState s = make();
  s.error_message = "kept";
  (void)s.apply_event(event::AccountPrepared{.selection = NeedsPicker{{state_model("a"), state_model("b")}},
                                             .account = {.api_key = "k"}},
                      {});
  // Moved off the first row so that the reset by the second list can be seen.
  s.model_picker->selected = 1;
  (void)s.apply_event(event::AccountPrepared{.selection = NeedsPicker{{state_model("c"), state_model("d")}},
                                             .account = {.api_key = "k"}},
                      {});
  EXPECT_EQ(s.model_picker->models[0].id, "c");
  EXPECT_EQ(s.model_picker->selected, 0u);
  // Neither a new picker nor closing it clears an older error.
  EXPECT_EQ(s.error_message, "kept");
  EXPECT_TRUE(std::holds_alternative<Continue>(s.handle_key(key(KeyCode::Esc), {})));
  EXPECT_FALSE(s.model_picker);
  EXPECT_EQ(s.status_message, "Model selection cancelled. Choose a key flow again.");
  EXPECT_EQ(s.error_message, "kept");
}

TEST_F(AccountStateTest, ASelectedModelIsSavedAtOnceWithTheProjectName) {
  AccountState s = make();
  // A model that is already chosen needs no picker: `apply_event` itself saves and returns the
  // finished account, as Enter does in the picker.
  StepOutcome done = s.apply_event(
      event::AccountPrepared{.selection = SelectedModel{state_model("m1", "Model One", true)},
                             .account = {.api_key = "k", .project_name = "Demo", .project_id = "prj"}},
      {});
  ASSERT_TRUE(std::holds_alternative<ConfiguredAccount>(done));
  EXPECT_EQ(std::get<ConfiguredAccount>(done).project_id, "prj");
  EXPECT_EQ(s.status_message, "Connected to Demo using 'Model One'.");
  EXPECT_FALSE(s.busy_label);
}

TEST_F(AccountStateTest, AFailedSaveLeavesTheStateAndEndsWithTheError) {
  // A file where the configuration directory should be.
  std::filesystem::create_directories(paths_.config_dir.parent_path());
  // With a plain file at this path the directory cannot be created, so saving has to fail.
  testing::write_text(paths_.config_dir, "x");
  AccountState s = make();
  // All three texts are filled beforehand, so a state that was changed before the save succeeded
  // would show below.
  s.busy_label = "Loading model catalog";
  s.status_message = "st";
  s.error_message = "er";
  EXPECT_THROW((void)s.apply_event(event::AccountPrepared{.selection = SelectedModel{state_model("m1")},
                                                          .account = {.api_key = "secret-key"}},
                                   {}),
               Error);
  EXPECT_EQ(s.busy_label, "Loading model catalog");
  EXPECT_EQ(s.status_message, "st");
  EXPECT_EQ(s.error_message, "er");
  try {
    (void)s.persist_account({.api_key = "secret-key"}, state_model("m1"));
  } catch (const Error& e) {
    // An error from saving must not carry the API key in its text.
    EXPECT_EQ(e.full_text().find("secret-key"), std::string::npos) << e.full_text();
  }
}

}  // namespace
}  // namespace kelvane::account
