#pragma once
// The account screen: a full-screen page on which the user connects the
// program to an account of the hosted service, by approving a pairing in
// the browser or by pasting an API key, and chooses a model; the key, the
// base URL and the model are then saved to config.toml.
//
// This header holds the screen's records, its state and what acts on it:
// key presses and the events of its background tasks (`handle_key`,
// `apply_event`), the tasks' starts and the saving of the account. The
// tasks themselves (browser pairing, key validation, account preparation)
// are in account/tasks.hpp, the drawing in account/draw.hpp and the loop in
// account/run.hpp. The screen uses the configuration (paths, settings,
// config.toml), the hosted client, the terminal toolkit and the theme.
//
// The background tasks are never awaited or cancelled: they answer only
// through one unbounded channel of `AccountEvent`s, which the loop drains.
// Nothing here logs a key, a pairing secret or an event.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "app/support/session_selection.hpp"
#include "config/app_paths.hpp"
#include "config/runtime_config.hpp"
#include "protocol/model_catalog.hpp"
#include "protocol/pairing.hpp"
#include "task/channel.hpp"
#include "term/keys.hpp"
#include "theme/theme_name.hpp"

namespace kelvane::account {

/// What the driver hands the screen: the base URL in effect, the model known
/// before, whether a key is configured, the theme.
using AccountSetupContext = app::AccountSetupContext;

// --- Screen texts -------------------------------------------------------------

inline constexpr std::string_view kBusyValidating = "Validating API key";
inline constexpr std::string_view kBusyStartingPairing = "Starting hosted browser connect";
inline constexpr std::string_view kBusyWaitingApproval = "Waiting for browser approval";
inline constexpr std::string_view kBusyLoadingCatalog = "Loading model catalog";

/// Placeholder model of the tasks' settings: names no model.
inline constexpr std::string_view kCatalogPlaceholderModel = "__kelvane_model_catalog__";

// --- Records ------------------------------------------------------------------

enum class AccountTab : std::uint8_t { Browser, ApiKey };

/// "Connect In Browser" or "Paste API Key".
std::string_view tab_title(AccountTab tab);

/// The browser pairing on screen: none, being created, or waiting for the
/// user's approval (with the service's create answer).
struct PairingIdle {};
struct PairingStarting {};
using PairingActive = protocol::KelvanePairingCreateResponse;
using PairingState = std::variant<PairingIdle, PairingStarting, PairingActive>;

/// A key obtained and not yet saved.
struct PendingAccount {
  std::string api_key{};
  std::optional<std::string> project_name{};
  std::optional<std::string> project_id{};
  bool operator==(const PendingAccount&) const = default;
};

/// What the screen saved and ends with.
struct ConfiguredAccount {
  protocol::ModelSummary model;
  std::string api_base_url;
  std::string api_key;
  std::optional<std::string> project_name;
  std::optional<std::string> project_id;
};

/// The outcome of examining a new key's catalogue: one model, or a sorted
/// list for the picker.
struct SelectedModel {
  protocol::ModelSummary model;
};
struct NeedsPicker {
  std::vector<protocol::ModelSummary> models;
};
using PreparedModelSelection = std::variant<SelectedModel, NeedsPicker>;

struct ModelPickerState {
  std::vector<protocol::ModelSummary> models;
  std::string filter;
  PendingAccount account;
  std::size_t selected = 0;

  /// The models whose "{id} {display name}" holds `filter`, ASCII letters
  /// compared without case; every model for an empty filter. In order.
  std::vector<const protocol::ModelSummary*> filtered_models() const;
};

// The events of the background tasks. Only the pairing events carry the
// number of the flow that sent them.
namespace event {
struct PairingStarted {
  std::uint64_t flow_id = 0;
  protocol::KelvanePairingCreateResponse pairing;
  std::optional<std::string> browser_error{};
};
struct PairingFailed {
  std::uint64_t flow_id = 0;
  std::string message;
  /// The service has no pairing: it answered the pairing start with 404.
  bool start_unsupported = false;
};
struct PairingApproved {
  std::uint64_t flow_id = 0;
  PendingAccount account;
};
struct PairingExpired {
  std::uint64_t flow_id = 0;
  std::string message;
};
struct PairingCancelled {
  std::uint64_t flow_id = 0;
  std::string message;
};
struct KeyValidated {
  PendingAccount account;
};
struct KeyValidationFailed {
  std::string message;
};
struct AccountPrepared {
  PreparedModelSelection selection;
  PendingAccount account;
};
struct AccountPreparationFailed {
  std::string message;
};
}  // namespace event

using AccountEvent =
    std::variant<event::PairingStarted, event::PairingFailed, event::PairingApproved, event::PairingExpired,
                 event::PairingCancelled, event::KeyValidated, event::KeyValidationFailed,
                 event::AccountPrepared, event::AccountPreparationFailed>;

using EventSender = task::Sender<AccountEvent>;

/// The user left the screen without connecting an account.
struct AccountSetupExit {};

/// The screen stays.
struct Continue {};

/// What a key or an event step ends in; a failed save is thrown.
using StepOutcome = std::variant<Continue, ConfiguredAccount, AccountSetupExit>;

/// What the screen asks of the platform and the runtime; tests replace it.
struct AccountPlatform {
  /// Runs a background task. The screen's state asks its tasks to stop
  /// when it goes; the platform waits for them when its last copy goes.
  std::function<void(std::function<void()>)> spawn;
  /// Opens a URL in the user's browser: none on success, else the failure's
  /// text.
  std::function<std::optional<std::string>(const std::string& url)> open_url;

  /// A thread per task, each joined when the platform's last copy goes, so
  /// that none runs on while the process ends; the system browser
  /// (account/browser.hpp).
  static AccountPlatform standard();
};

/// Settings for a background task in which nothing comes from flags, the
/// environment or files: the built-in values, with `api_base_url`, `api_key`
/// (possibly empty), `theme` and `paths`, and the placeholder model.
config::RuntimeConfig account_runtime(config::AppPaths paths, std::string api_base_url, std::string api_key,
                                      theme::ThemeName theme);

/// Whether `api_base_url`, trimmed and without trailing "/", is the built-in
/// default (ASCII letters compared without case).
bool is_default_api_base_url(std::string_view api_base_url);

class AccountState {
 public:
  AccountState(const config::AppPaths& paths, const AccountSetupContext& context,
               AccountPlatform platform = AccountPlatform::standard());
  /// Asks the background tasks to stop; the platform then waits for them.
  ~AccountState();
  AccountState(AccountState&&) = default;
  AccountState& operator=(AccountState&&) = delete;

  /// One key press. Throws when saving the account fails.
  StepOutcome handle_key(const term::KeyEvent& key, EventSender sender);
  /// One event of a background task. Throws when saving the account fails.
  StepOutcome apply_event(AccountEvent event, const EventSender& sender);

  void start_browser_pairing(EventSender sender);
  void start_project_key_validation(std::string key, EventSender sender);
  void prepare_account(PendingAccount account, EventSender sender);
  /// Saves the key, the screen's base URL and the model's id to config.toml.
  ConfiguredAccount persist_account(PendingAccount account, protocol::ModelSummary model);

  std::string api_base_url;
  std::string api_key_input;
  std::optional<std::string> preferred_model;
  std::optional<std::string> preferred_model_display_name;
  std::optional<std::string> busy_label;
  std::optional<std::string> status_message;
  std::optional<std::string> error_message;
  std::optional<ModelPickerState> model_picker;
  PairingState pairing = PairingIdle{};
  const config::AppPaths& paths;
  std::uint64_t flow_id = 0;
  bool has_saved_key = false;
  /// The environment variable that gives the API key, when one is set.
  std::optional<std::string> key_variable;
  AccountTab tab = AccountTab::ApiKey;
  bool browser_pairing_available = false;
  theme::ThemeName theme = theme::kDefaultThemeName;

 private:
  StepOutcome handle_picker_key(const term::KeyEvent& key);
  void submit_key(EventSender sender);
  void reopen_browser();
  void stop_pairing();

  AccountPlatform platform_;
  // The background tasks' stop, asked for by the destructor.
  std::stop_source stop_;
};

}  // namespace kelvane::account
