#include "protocol/pairing.hpp"

#include <algorithm>
#include <limits>

namespace kelvane::protocol {

std::chrono::milliseconds pairing_poll_wait(const KelvanePairingCreateResponse& created) {
  using Rep = std::chrono::milliseconds::rep;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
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
