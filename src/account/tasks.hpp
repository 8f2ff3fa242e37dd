#pragma once
// The account screen's background tasks. Each runs on its own thread,
// reports through the screen's event channel and ends; `stop` (asked for
// when the screen's state goes, which then waits for the task) ends its
// requests and waits early, and a send after the screen has gone is
// dropped. Failures travel as the error's outermost text only.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "account/account.hpp"

namespace kelvane::account {

/// Browser pairing: creates a pairing, opens its page with `open_url`,
/// sends `PairingStarted`, then polls every max(interval, 500 ms) until the
/// service answers a terminal status or a call fails; exactly one terminal
/// event.
void run_pairing_task(config::RuntimeConfig settings, EventSender sender, std::uint64_t flow_id,
                      const std::function<std::optional<std::string>(const std::string&)>& open_url,
                      std::stop_token stop = {});

/// The wait before each poll: the service's interval, at least 500 ms and
/// at most an hour (a larger value is surely a mistake, and must not
/// overflow the clock).
std::chrono::milliseconds pairing_poll_delay(const protocol::KelvanePairingCreateResponse& pairing);

/// Key validation: lists the catalogue with `key`; `KeyValidated` (no
/// project) or `KeyValidationFailed`.
void run_key_validation_task(config::RuntimeConfig settings, std::string key, EventSender sender,
                             std::stop_token stop = {});

/// Account preparation: lists the catalogue with the account's key and
/// chooses the model; `AccountPrepared` or `AccountPreparationFailed`.
void run_account_preparation_task(config::RuntimeConfig settings, PendingAccount account,
                                  std::optional<std::string> preferred_model, EventSender sender,
                                  std::stop_token stop = {});

/// The model for a new key: the preferred one, else the first published
/// default, else the only public model; else the public models sorted by
/// id for the picker. Throws when no public model is left.
PreparedModelSelection prepare_model_selection(std::vector<protocol::ModelSummary> models,
                                               const std::optional<std::string>& preferred_model);

}  // namespace kelvane::account
