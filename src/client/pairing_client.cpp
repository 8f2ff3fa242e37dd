#include "client/pairing_client.hpp"

#include <string>
#include <utility>

#include "client/http_error.hpp"
#include "client/transport/client_core.hpp"
#include "json/write.hpp"

namespace kelvane::client {
namespace {

constexpr std::string_view kPairingsPath = "/v1/platform/desktop/kelvane/pairings";

// The whole answer of a pairing call, or its failure under the call's
// context; `read` turns a 2xx body into the record.
template <class Read>
auto pairing_call(const ClientCore& core, const std::string& url, std::optional<std::string> body,
                  std::string_view failure_context, std::string_view parse_context, std::stop_token stop,
                  Read read) {
  const HostedAnswer answer = core.send("POST", url, std::move(body), stop, ClientCore::Auth::None);
  if (!answer.success()) throw http_status_error(failure_context, answer.status, answer.text());
  return with_context(std::string(parse_context), [&] {
    if (answer.body_error) throw *answer.body_error;
    return read(answer.body);
  });
}

}  // namespace

PairingClient::PairingClient(const config::RuntimeConfig& config)
    : core_(std::make_shared<const ClientCore>(config, ClientTuning{}, ClientCore::KeyRule::Optional)) {}

const std::string& PairingClient::base_url() const { return core_->config().api_base_url; }

protocol::KelvanePairingCreateResponse PairingClient::create_kelvane_pairing(std::stop_token stop) const {
  return pairing_call(*core_, core_->url(std::string(kPairingsPath)), std::nullopt, "pairing start failed",
                      protocol::kParsePairingResponse, std::move(stop), [](std::string_view body) {
                        return protocol::read_kelvane_pairing_create_response(body);
                      });
}

protocol::KelvanePairingPollResponse PairingClient::poll_kelvane_pairing(
    const protocol::KelvanePairingCreateResponse& pairing, std::stop_token stop) const {
  // In this order; the texts were read from the service's answer, so they
  // are valid UTF-8 and escape as any JSON writer escapes them.
  std::string body = "{\"pairing_id\":";
  json::append_string(body, pairing.pairing_id);
  body += ",\"pairing_secret\":";
  json::append_string(body, pairing.pairing_secret);
  body += '}';
  return pairing_call(
      *core_, core_->url(std::string(kPairingsPath) + "/poll"), std::move(body), "pairing poll failed",
      protocol::kParsePairingPollResponse, std::move(stop),
      [](std::string_view text) { return protocol::read_kelvane_pairing_poll_response(text); });
}

}  // namespace kelvane::client
