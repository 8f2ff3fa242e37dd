/*
 * Runs the slow work behind the account screen: pairing through a browser, checking a key, and
 * choosing a model for a new account. The three tasks share no state; each turns exceptions from
 * its client calls into a failure event, so the screen learns the outcome from the events it
 * receives. Pairing creates a pairing, opens its page, announces it and then polls. Preparation
 * passes the fetched catalogue to `prepare_model_selection`, which does no I/O and signals an
 * unusable catalogue by throwing.
 */
#include "account/tasks.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "client/openai_client.hpp"
#include "client/pairing_client.hpp"
#include "error/error.hpp"
#include "protocol/model_catalog.hpp"

namespace kelvane::account {
namespace {

constexpr std::string_view kAccountLegacyModelId = "local-coder";

constexpr std::chrono::milliseconds kAccountLongestPollWait = std::chrono::hours(1);

// Only the outermost text travels to the screen: the causes beneath it may
// repeat request details the user has no use for.
// (An `Error`'s `what` is its outermost message.)
std::string account_task_message(const std::exception& e) { return e.what(); }

}  // namespace

std::chrono::milliseconds pairing_poll_delay(const protocol::KelvanePairingCreateResponse& pairing) {
  // A wait of 7,200,000 ms comes back as 3,600,000; one of 5,000 ms is kept.
  return std::min(protocol::pairing_poll_wait(pairing), kAccountLongestPollWait);
}

// Every event carries `flow_id`, which ties it to this run. `PairingFailed` can arrive without a
// `PairingStarted` before it, when building the client or creating the pairing fails. A closed
// screen or a requested stop ends the polling without a terminal event.
void run_pairing_task(config::RuntimeConfig settings, EventSender sender, std::uint64_t flow_id,
                      const std::function<std::optional<std::string>(const std::string&)>& open_url,
                      std::stop_token stop) {
  // Built in place inside the `try`, so a throwing constructor is reported and the client still
  // outlives that block for the polls below.
  std::optional<client::PairingClient> client;
  try {
    client.emplace(settings);
  } catch (const std::exception& e) {
    sender.send(event::PairingFailed{.flow_id = flow_id, .message = account_task_message(e)});
    return;
  }

  protocol::KelvanePairingCreateResponse pairing;
  try {
    pairing = client->create_kelvane_pairing(stop);
  } catch (const std::exception& e) {
    // The status the service answered, not the text, tells a service
    // without pairing from one whose pairing failed.
    const auto* error = dynamic_cast<const Error*>(&e);
    // An exception that is not an `Error`, or holds no HTTP status, leaves this null and
    // `start_unsupported` false. A 404 sets the flag; a 500 does not.
    const auto* answered = error != nullptr ? error->find<HttpStatusError>() : nullptr;
    sender.send(event::PairingFailed{.flow_id = flow_id,
                                     .message = account_task_message(e),
                                     .start_unsupported = answered != nullptr && answered->status == 404});
    return;
  }

  // A browser that fails to open does not end the pairing: the text travels in `PairingStarted`
  // beside the pairing itself, and polling goes on.
  std::optional<std::string> browser_error;
  try {
    browser_error = open_url(pairing.verification_url);
  } catch (const std::exception& e) {
    browser_error = account_task_message(e);
  }
  sender.send(event::PairingStarted{.flow_id = flow_id, .pairing = pairing, .browser_error = browser_error});

  const std::chrono::milliseconds wait = pairing_poll_delay(pairing);
  // The wait comes before each poll, the first included, and a new deadline is taken every round.
  for (;;) {
    // Once the screen has gone nobody reads the answer: polling on would
    // keep asking the service for the rest of the process.
    if (sender.wait_closed(task::Deadline::after(wait), stop) || stop.stop_requested()) return;
    protocol::KelvanePairingPollResponse answer;
    try {
      answer = client->poll_kelvane_pairing(pairing, stop);
    } catch (const std::exception& e) {
      // One failed poll ends the pairing; there is no retry.
      sender.send(event::PairingFailed{.flow_id = flow_id, .message = account_task_message(e)});
      return;
    }
    switch (answer.status) {
      case protocol::KelvanePairingStatus::Pending:
        continue;
      case protocol::KelvanePairingStatus::Approved:
        // Approval without a key is reported as a failure, so `PairingApproved` always carries
        // one.
        if (!answer.api_key) {
          sender.send(event::PairingFailed{.flow_id = flow_id,
                                           .message = std::string(protocol::kPairingApprovedWithoutKey)});
        } else {
          sender.send(event::PairingApproved{.flow_id = flow_id,
                                             .account = {.api_key = std::move(*answer.api_key),
                                                         .project_name = std::move(answer.project_name),
                                                         .project_id = std::move(answer.project_id)}});
        }
        return;
      case protocol::KelvanePairingStatus::Expired:
        sender.send(
            event::PairingExpired{.flow_id = flow_id, .message = std::string(protocol::kPairingExpired)});
        return;
      case protocol::KelvanePairingStatus::Cancelled:
        sender.send(
            event::PairingCancelled{.flow_id = flow_id, .message = std::string(protocol::kPairingCancelled)});
        return;
    }
  }
}

void run_key_validation_task(config::RuntimeConfig settings, std::string key, EventSender sender,
                             std::stop_token stop) {
  try {
    // The request is made from `settings` alone; `key` is only handed on in the event, so the
    // caller must have put the same key into `settings`.
    const client::OpenAiClient client(std::move(settings));
    (void)client.list_models(stop);
  } catch (const std::exception& e) {
    sender.send(event::KeyValidationFailed{.message = account_task_message(e)});
    return;
  }
  sender.send(event::KeyValidated{.account = {.api_key = std::move(key)}});
}

void run_account_preparation_task(config::RuntimeConfig settings, PendingAccount account,
                                  std::optional<std::string> preferred_model, EventSender sender,
                                  std::stop_token stop) {
  std::optional<PreparedModelSelection> selection;
  try {
    const client::OpenAiClient client(std::move(settings));
    // An exception from the selection is caught here too, so an empty catalogue ends in
    // `AccountPreparationFailed`.
    selection = prepare_model_selection(client.list_models(stop), preferred_model);
  } catch (const std::exception& e) {
    sender.send(event::AccountPreparationFailed{.message = account_task_message(e)});
    return;
  }
  sender.send(event::AccountPrepared{.selection = std::move(*selection), .account = std::move(account)});
}

PreparedModelSelection prepare_model_selection(std::vector<protocol::ModelSummary> models,
                                               const std::optional<std::string>& preferred_model) {
  // Noted before the erase below, which would otherwise hide why the list is empty.
  const bool saw_legacy = std::any_of(models.begin(), models.end(), [](const protocol::ModelSummary& m) {
    return m.id == kAccountLegacyModelId;
  });
  // Erased before any choice, so the legacy id can be neither the default nor the only model:
  // `local-coder` and `m1` leave `m1` selected without a picker.
  std::erase_if(models, [](const protocol::ModelSummary& m) { return m.id == kAccountLegacyModelId; });

  // A preferred id the catalogue lacks is no error; the choice falls through to the published
  // default.
  if (preferred_model && *preferred_model != kAccountLegacyModelId) {
    auto it = std::find_if(models.begin(), models.end(),
                           [&](const protocol::ModelSummary& m) { return m.id == *preferred_model; });
    if (it != models.end()) return SelectedModel{std::move(*it)};
  }
  auto published = std::find_if(models.begin(), models.end(),
                                [](const protocol::ModelSummary& m) { return m.is_default; });
  if (published != models.end()) return SelectedModel{std::move(*published)};
  if (models.size() == 1) return SelectedModel{std::move(models.front())};
  if (models.empty()) {
    if (saw_legacy) {
      throw Error(
          "legacy public model id 'local-coder' is no longer supported. Reconfigure to a real model id.");
    }
    throw Error("no models were returned by /v1/models");
  }
  std::stable_sort(
      models.begin(), models.end(),
      [](const protocol::ModelSummary& a, const protocol::ModelSummary& b) { return a.id < b.id; });
  return NeedsPicker{std::move(models)};
}

}  // namespace kelvane::account
