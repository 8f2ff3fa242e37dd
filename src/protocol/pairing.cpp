#include "protocol/pairing.hpp"

namespace kelvane::protocol {

KelvanePairingCreateResponse read_kelvane_pairing_create_response(std::string_view body) {
  return json::read_record<KelvanePairingCreateResponse>(body);
}

KelvanePairingPollResponse read_kelvane_pairing_poll_response(std::string_view body) {
  return json::read_record<KelvanePairingPollResponse>(body);
}

}  // namespace kelvane::protocol
