#pragma once
// The two calls of the hosted account pairing: creating a pairing and
// polling it until the user has approved it in the browser. They are made
// before the program has a key, so they carry none (neither "x-api-key"
// nor a bearer header), and they do not pass the request-start limiter.
//
// Failures are `kelvane::Error`s, as for the other hosted calls: "POST
// {url}" when no answer comes; `format_http_error` text under "pairing
// start failed" or "pairing poll failed" for a status outside 2xx; "parse
// kelvane pairing response" or "parse kelvane pairing poll response" for an
// answer that cannot be read as its record.

#include <memory>
#include <stop_token>
#include <string>

#include "protocol/pairing.hpp"

namespace kelvane::config {
struct RuntimeConfig;
}  // namespace kelvane::config

namespace kelvane::client {

class ClientCore;

class PairingClient {
 public:
  /// Takes the base URL of `config` (trailing "/" removed); the key may be
  /// empty and is never sent. Throws under "build HTTP client".
  explicit PairingClient(const config::RuntimeConfig& config);

  /// POST {base}/v1/platform/desktop/kelvane/pairings with an empty body.
  protocol::KelvanePairingCreateResponse create_kelvane_pairing(std::stop_token stop = {}) const;
  /// POST {base}/v1/platform/desktop/kelvane/pairings/poll with
  /// {"pairing_id":…,"pairing_secret":…}.
  protocol::KelvanePairingPollResponse poll_kelvane_pairing(
      const protocol::KelvanePairingCreateResponse& pairing, std::stop_token stop = {}) const;

  const std::string& base_url() const;

 private:
  std::shared_ptr<const ClientCore> core_;
};

}  // namespace kelvane::client
