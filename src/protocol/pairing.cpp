/*
 * Reads the two answers of the account-pairing exchange and works out how long to wait between
 * polls. The create answer supplies the interval that pairing_poll_wait turns into a bounded
 * duration, and each poll answer carries the status that tells how the pairing stands.
 */
#include "protocol/pairing.hpp"

#include <algorithm>
#include <limits>

#include "json/record.hpp"

// --- JSON field tables ---

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::KelvanePairingCreateResponse> {
  static constexpr std::string_view name = "KelvanePairingCreateResponse";
  static constexpr auto fields() {
    using R = kelvane::protocol::KelvanePairingCreateResponse;
    return field_list(field("pairing_id", &R::pairing_id), field("pairing_secret", &R::pairing_secret),
                      field("user_code", &R::user_code), field("verification_url", &R::verification_url),
                      field("expires_at", &R::expires_at), field("poll_interval_ms", &R::poll_interval_ms));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::protocol::KelvanePairingPollResponse> {
  static constexpr std::string_view name = "KelvanePairingPollResponse";
  static constexpr auto fields() {
    using R = kelvane::protocol::KelvanePairingPollResponse;
    // Only status must be present, so {"status":"pending"} is enough. An approved answer without
    // api_key reads as well, and the caller has to check for the key.
    return field_list(field("status", &R::status), field("api_key", &R::api_key),
                      field("project_id", &R::project_id), field("project_name", &R::project_name));
  }
};

namespace kelvane::protocol {

std::chrono::milliseconds pairing_poll_wait(const KelvanePairingCreateResponse& created) {
  using Rep = std::chrono::milliseconds::rep;
  // The clock counts in a signed type, so its largest value is the upper bound; a larger unsigned
  // number could turn negative in the cast.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  // For example, 0 and 200 become 500, while 2000 stays 2000.
  return std::chrono::milliseconds(
      static_cast<Rep>(std::clamp<std::uint64_t>(created.poll_interval_ms, 500, kMax)));
}

KelvanePairingCreateResponse read_kelvane_pairing_create_response(std::string_view body) {
  return json::read_record<KelvanePairingCreateResponse>(body);
}

KelvanePairingPollResponse read_kelvane_pairing_poll_response(std::string_view body) {
  return json::read_record<KelvanePairingPollResponse>(body);
}

}  // namespace kelvane::protocol
