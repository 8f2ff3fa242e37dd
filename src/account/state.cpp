/*
 * Holds the logic of the account screen: key presses and events from background tasks go in,
 * changed state and a step outcome come out. Pairing or a pasted key starts a task; its success
 * event starts account preparation, which ends in either a saved account or a model picker. Tasks
 * get their own copies of what they need and answer through the event sender, so the state is
 * changed only by the thread that runs the loop. Each pairing carries a flow number, by which
 * events of an abandoned one are recognised and dropped.
 */
#include <fmt/format.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "account/browser.hpp"
#include "account/tasks.hpp"
#include "config/file_config.hpp"
#include "text/unicode.hpp"

namespace kelvane::account {
namespace {

constexpr std::string_view kModelSelectionCancelled = "Model selection cancelled. Choose a key flow again.";
constexpr std::string_view kPairingStopped =
    "Browser pairing stopped in Kelvane. You can restart it anytime.";
constexpr std::string_view kBrowserOnlyOnDefault =
    "Browser connect is only available against the hosted API default.";
constexpr std::string_view kPasteKeyFirst = "Paste an API key first.";
constexpr std::string_view kReopened = "Reopened the pairing page in your browser.";
constexpr std::string_view kFlowStarted =
    "Browser flow started. Finish login or signup in the browser window.";
constexpr std::string_view kPairingUnsupported =
    "Browser connect is not available on this server yet. Paste an API key instead.";
constexpr std::string_view kApprovalCompleted = "Browser approval completed. Finalizing Kelvane config.";
constexpr std::string_view kPickOne =
    "This key can see multiple models and no default was published. Pick one to continue.";

bool account_key_has_ctrl(const term::KeyEvent& key) { return (key.mods & term::kControl) != 0; }

bool account_text_blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

// Gives a form for comparison only, not for requests: " Example/V1// " becomes "example/v1". The
// whole text is lowered, path included, so addresses that differ only in case or trailing slashes
// count as equal.
std::string account_comparable_base(std::string_view url) {
  std::string_view s = text::trim(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  return text::ascii_lower(s);
}

}  // namespace

std::string_view tab_title(AccountTab tab) {
  return tab == AccountTab::Browser ? "Connect In Browser" : "Paste API Key";
}

// Searches the id and the display name joined by a space, ignoring ASCII case, and keeps the order
// of models. With id "a1" and name "Beta", the filter "1 b" matches too. The pointers lead into
// models, so they hold only while that vector is neither changed nor destroyed.
std::vector<const protocol::ModelSummary*> ModelPickerState::filtered_models() const {
  const std::string needle = text::ascii_lower(filter);
  std::vector<const protocol::ModelSummary*> out;
  for (const protocol::ModelSummary& model : models) {
    if (needle.empty() ||
        text::ascii_lower(fmt::format("{} {}", model.id, model.effective_display_name())).find(needle) !=
            std::string::npos) {
      out.push_back(&model);
    }
  }
  return out;
}

AccountPlatform AccountPlatform::standard() {
  // Tasks are spawned from the screen's loop only, so the list needs no lock.
  struct Threads {
    std::vector<std::thread> running;
    Threads() = default;
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    // Destroying a std::thread that is still joinable ends the program, so each one is joined
    // here. This blocks until the work returns, which is why tasks are handed a stop token.
    ~Threads() {
      for (std::thread& thread : running) thread.join();
    }
  };
  // std::function needs a copyable callable and std::thread cannot be copied, so the list sits
  // behind a shared_ptr. Copies of spawn share one list, and the threads are joined when the last
  // copy goes.
  return AccountPlatform{
      .spawn = [threads = std::make_shared<Threads>()](
                   std::function<void()> work) { threads->running.emplace_back(std::move(work)); },
      .open_url = [](const std::string& url) { return open_in_browser(url); },
  };
}

config::RuntimeConfig account_runtime(config::AppPaths paths, std::string api_base_url, std::string api_key,
                                      theme::ThemeName theme) {
  // No flag, environment variable or file: the built-in value of every
  // setting, then the four that the screen decides.
  config::RuntimeConfig settings =
      config::resolve_settings(paths, config::FileConfig{}, config::RuntimeOverrides{}, std::nullopt)
          .settings;
  settings.api_base_url = std::move(api_base_url);
  settings.api_key = std::move(api_key);
  // The model is not settled yet when these settings are made; it is chosen later from the
  // catalogue, so a placeholder fills the field.
  settings.model = std::string(kCatalogPlaceholderModel);
  settings.theme = theme;
  settings.paths = std::move(paths);
  return settings;
}

// Both sides are normalised alike, so a trailing slash in either one does not turn browser pairing
// off.
bool is_default_api_base_url(std::string_view api_base_url) {
  return account_comparable_base(api_base_url) == account_comparable_base(config::default_api_base_url());
}

AccountState::AccountState(const config::AppPaths& paths_in, const AccountSetupContext& context,
                           AccountPlatform platform)
    : api_base_url(context.api_base_url),
      preferred_model(context.preferred_model),
      preferred_model_display_name(context.preferred_model_display_name),
      paths(paths_in),
      has_saved_key(context.has_saved_key),
      key_variable(context.key_variable),
      browser_pairing_available(is_default_api_base_url(context.api_base_url)),
      theme(context.theme),
      platform_(std::move(platform)) {}

// A destructor's body runs before its members are destroyed, so the stop request is out before
// platform_ releases its threads and waits for them. Without it, leaving the screen could wait for
// a whole polling period.
AccountState::~AccountState() { stop_.request_stop(); }

// An open picker takes every key, so the tabs and the key field behind it cannot change. Otherwise
// the outcome is Continue except for Ctrl+C, and for Esc when no pairing is active.
StepOutcome AccountState::handle_key(const term::KeyEvent& key, EventSender sender) {
  if (model_picker) return handle_picker_key(key);

  const bool active = std::holds_alternative<PairingActive>(pairing);
  switch (key.code) {
    case term::KeyCode::Left:
    case term::KeyCode::Right:
    case term::KeyCode::Tab:
      tab = tab == AccountTab::Browser ? AccountTab::ApiKey : AccountTab::Browser;
      return Continue{};
    case term::KeyCode::Esc:
      // Esc has two stages: during an active pairing it only stops the pairing, and a second press
      // leaves the screen.
      if (!active) return AccountSetupExit{};
      stop_pairing();
      return Continue{};
    case term::KeyCode::Enter:
      if (tab == AccountTab::ApiKey) {
        submit_key(std::move(sender));
      } else if (browser_pairing_available) {
        start_browser_pairing(std::move(sender));
      } else {
        error_message = std::string(kBrowserOnlyOnDefault);
      }
      return Continue{};
    case term::KeyCode::Backspace:
      // The key field is frozen while a busy label is set; the Char case below applies the same
      // rule to typing.
      if (tab == AccountTab::ApiKey && !busy_label) text::pop_last_char(api_key_input);
      return Continue{};
    case term::KeyCode::Char:
      // Control combinations end here, so that they neither add a letter to the key nor trigger
      // the reopen shortcut.
      if (account_key_has_ctrl(key)) return key.ch == U'c' ? StepOutcome{AccountSetupExit{}} : Continue{};
      if (active && key.ch == U'o') {
        reopen_browser();
        return Continue{};
      }
      if (tab == AccountTab::ApiKey && !busy_label) text::append_utf8(api_key_input, key.ch);
      return Continue{};
    default:
      return Continue{};
  }
}

// Works on the matches of the current filter, not on the full model list; picker.selected is an
// index into those matches.
StepOutcome AccountState::handle_picker_key(const term::KeyEvent& key) {
  ModelPickerState& picker = *model_picker;
  const std::size_t n = picker.filtered_models().size();
  switch (key.code) {
    case term::KeyCode::Home:
      picker.selected = 0;
      return Continue{};
    case term::KeyCode::End:
      picker.selected = n == 0 ? 0 : n - 1;
      return Continue{};
    case term::KeyCode::Up:
      if (picker.selected > 0) --picker.selected;
      return Continue{};
    case term::KeyCode::Down:
      // Stops at the last match: with n = 3 and selected 2, min(3, 2) stays 2. The check for n > 0
      // keeps n - 1 from wrapping around.
      if (n > 0) picker.selected = std::min(picker.selected + 1, n - 1);
      return Continue{};
    case term::KeyCode::Char:
      text::append_utf8(picker.filter, key.ch);
      // The old index referred to the previous match list, so any edit of the filter starts again
      // from the top.
      picker.selected = 0;
      return Continue{};
    case term::KeyCode::Backspace:
      text::pop_last_char(picker.filter);
      picker.selected = 0;
      return Continue{};
    case term::KeyCode::Esc:
      model_picker.reset();
      status_message = std::string(kModelSelectionCancelled);
      return Continue{};
    case term::KeyCode::Enter: {
      const std::vector<const protocol::ModelSummary*> matches = picker.filtered_models();
      if (matches.empty()) return Continue{};
      // Copies the model out of the picker, as persist_account takes its own account and model and
      // moves parts of them into the result.
      const protocol::ModelSummary model = *matches[std::min(picker.selected, matches.size() - 1)];
      return persist_account(picker.account, model);
    }
    default:
      return Continue{};
  }
}

void AccountState::submit_key(EventSender sender) {
  const std::string key(text::trim(api_key_input));
  if (key.empty()) {
    error_message = std::string(kPasteKeyFirst);
    return;
  }
  start_project_key_validation(key, std::move(sender));
}

// Requires an active pairing, which handle_key has checked; std::get throws otherwise.
void AccountState::reopen_browser() {
  const auto& active = std::get<PairingActive>(pairing);
  std::optional<std::string> failure;
  // The opener can report failure by returning text or by throwing. Both end up as a message on
  // the screen, so the loop goes on and the user can still open the address by hand.
  try {
    failure = platform_.open_url(active.verification_url);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    error_message = fmt::format("Could not reopen the browser: {}", *failure);
  } else {
    status_message = std::string(kReopened);
  }
}

void AccountState::stop_pairing() {
  // Disowns the flow rather than ending its task: whatever it still sends carries the old number
  // and is ignored by apply_event.
  ++flow_id;
  pairing = PairingIdle{};
  busy_label.reset();
  status_message = std::string(kPairingStopped);
  error_message.reset();
}

void AccountState::start_browser_pairing(EventSender sender) {
  // The new number goes into the task and comes back in its events. If this starts flow 5 and the
  // user stops it, flow_id becomes 6 and a late approval marked 5 is dropped.
  const std::uint64_t flow = ++flow_id;
  pairing = PairingStarting{};
  busy_label = std::string(kBusyStartingPairing);
  status_message.reset();
  error_message.reset();
  config::RuntimeConfig settings = account_runtime(paths, api_base_url, std::string(), theme);
  // Captures values, not this, so the task does not touch the state from its own thread. The
  // lambda is mutable because its body moves the captures on, which also means it is good for one
  // run only.
  platform_.spawn([settings = std::move(settings), sender = std::move(sender), flow,
                   open_url = platform_.open_url, stop = stop_.get_token()]() mutable {
    run_pairing_task(std::move(settings), std::move(sender), flow, open_url, stop);
  });
}

void AccountState::start_project_key_validation(std::string key, EventSender sender) {
  busy_label = std::string(kBusyValidating);
  status_message.reset();
  error_message.reset();
  // The key is copied into the settings before the capture below moves it away; the order of these
  // two statements must stay.
  config::RuntimeConfig settings = account_runtime(paths, api_base_url, key, theme);
  platform_.spawn([settings = std::move(settings), key = std::move(key), sender = std::move(sender),
                   stop = stop_.get_token()]() mutable {
    run_key_validation_task(std::move(settings), std::move(key), std::move(sender), stop);
  });
}

// Second stage shared by both ways of connecting, reached from apply_event after an approval or a
// validated key. As above, the settings copy the key before account is moved into the task.
void AccountState::prepare_account(PendingAccount account, EventSender sender) {
  config::RuntimeConfig settings = account_runtime(paths, api_base_url, account.api_key, theme);
  platform_.spawn([settings = std::move(settings), account = std::move(account), preferred = preferred_model,
                   sender = std::move(sender), stop = stop_.get_token()]() mutable {
    run_account_preparation_task(std::move(settings), std::move(account), std::move(preferred),
                                 std::move(sender), stop);
  });
}

// Saves before touching any state, so if writing throws, no success message is set and no account
// is returned. The message is built before the moves in the return statement, since it reads
// project_name and the model's name.
ConfiguredAccount AccountState::persist_account(PendingAccount account, protocol::ModelSummary model) {
  (void)config::upsert_auth_config(paths, api_base_url, account.api_key, model.id);
  busy_label.reset();
  status_message = fmt::format("Connected to {} using '{}'.",
                               account.project_name ? *account.project_name : std::string("your account"),
                               model.effective_display_name());
  error_message.reset();
  return ConfiguredAccount{.model = std::move(model),
                           .api_base_url = api_base_url,
                           .api_key = std::move(account.api_key),
                           .project_name = std::move(account.project_name),
                           .project_id = std::move(account.project_id)};
}

// Takes the event by value so that its strings and models can be moved into the state. Only a
// prepared account with a settled model yields a result that ends the loop; the other paths return
// Continue.
StepOutcome AccountState::apply_event(AccountEvent ev, const EventSender& sender) {
  return std::visit(
      [&](auto& e) -> StepOutcome {
        using E = std::decay_t<decltype(e)>;
        // Checked at compile time for each event type, so events without a flow number skip the
        // comparison. It must come before the branches, or a stopped pairing could alter the
        // screen or fetch an account.
        if constexpr (requires { e.flow_id; }) {
          if (e.flow_id != flow_id) return Continue{};
        }
        if constexpr (std::is_same_v<E, event::PairingStarted>) {
          pairing = std::move(e.pairing);
          busy_label = std::string(kBusyWaitingApproval);
          status_message = std::string(kFlowStarted);
          // Failing to open the browser does not end the pairing: the address and code are on the
          // screen, so the error is shown beside a flow that is still waiting.
          if (e.browser_error) {
            error_message = fmt::format("Could not open the browser automatically: {}", *e.browser_error);
          } else {
            error_message.reset();
          }
        } else if constexpr (std::is_same_v<E, event::PairingFailed>) {
          pairing = PairingIdle{};
          busy_label.reset();
          // A server without pairing is treated as guidance, not an error: the user is moved to
          // the key tab and Enter on the browser tab no longer starts a flow.
          if (e.start_unsupported) {
            tab = AccountTab::ApiKey;
            browser_pairing_available = false;
            status_message = std::string(kPairingUnsupported);
            error_message.reset();
          } else {
            error_message = std::move(e.message);
          }
        } else if constexpr (std::is_same_v<E, event::PairingApproved>) {
          pairing = PairingIdle{};
          busy_label = std::string(kBusyLoadingCatalog);
          status_message = std::string(kApprovalCompleted);
          error_message.reset();
          // Pairing is idle again but the work is not over, so the busy label stays set until
          // preparation reports back.
          prepare_account(std::move(e.account), sender);
        } else if constexpr (std::is_same_v<E, event::PairingExpired> ||
                             std::is_same_v<E, event::PairingCancelled>) {
          pairing = PairingIdle{};
          busy_label.reset();
          status_message = std::move(e.message);
          error_message.reset();
        } else if constexpr (std::is_same_v<E, event::KeyValidated>) {
          busy_label = std::string(kBusyLoadingCatalog);
          status_message = account_text_blank(e.account.project_name)
                               ? std::string("Validated API key.")
                               : fmt::format("Validated project '{}'.", *e.account.project_name);
          error_message.reset();
          prepare_account(std::move(e.account), sender);
        } else if constexpr (std::is_same_v<E, event::KeyValidationFailed> ||
                             std::is_same_v<E, event::AccountPreparationFailed>) {
          // Clearing the busy label unfreezes the key field, so the user can correct the key,
          // which is left as typed.
          busy_label.reset();
          error_message = std::move(e.message);
        } else if constexpr (std::is_same_v<E, event::AccountPrepared>) {
          if (auto* pick = std::get_if<NeedsPicker>(&e.selection)) {
            busy_label.reset();
            status_message = std::string(kPickOne);
            // The account, with its key, moves into the picker and waits there unsaved. Enter in
            // the picker saves it; Esc discards it together with the picker.
            model_picker = ModelPickerState{.models = std::move(pick->models),
                                            .filter = {},
                                            .account = std::move(e.account),
                                            .selected = 0};
            return Continue{};
          }
          return persist_account(std::move(e.account), std::move(std::get<SelectedModel>(e.selection).model));
        }
        return Continue{};
      },
      ev);
}

}  // namespace kelvane::account
