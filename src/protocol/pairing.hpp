#pragma once
// The answers of the hosted account-pairing exchange. Only read, by the
// strict record rules; the poll body is built by the caller.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enums/enum_names.hpp"

namespace kelvane::protocol {

enum class KelvanePairingStatus { Pending, Approved, Expired, Cancelled };

struct KelvanePairingCreateResponse {
  std::string pairing_id;
  std::string pairing_secret;
  std::string user_code;
  std::string verification_url;
  /// Shown to the user unchanged.
  std::string expires_at;
  std::uint64_t poll_interval_ms = 0;

  bool operator==(const KelvanePairingCreateResponse&) const = default;
};

struct KelvanePairingPollResponse {
  KelvanePairingStatus status = KelvanePairingStatus::Pending;
  std::optional<std::string> api_key;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;

  bool operator==(const KelvanePairingPollResponse&) const = default;
};

/// The wait between two polls: `poll_interval_ms`, but at least 500 ms
/// (0 included); a value too large for the clock saturates.
std::chrono::milliseconds pairing_poll_wait(const KelvanePairingCreateResponse& created);

// What the pairing task ends with, per status.
inline constexpr std::string_view kPairingApprovedWithoutKey = "pairing was approved without an API key";
inline constexpr std::string_view kPairingExpired =
    "The browser pairing expired. Start a new one to continue.";
inline constexpr std::string_view kPairingCancelled = "The browser pairing was cancelled.";

// Contexts of an undecodable answer.
inline constexpr std::string_view kParsePairingResponse = "parse kelvane pairing response";
inline constexpr std::string_view kParsePairingPollResponse = "parse kelvane pairing poll response";

/// Read a whole response body; throw `Error` with the reader's message.
KelvanePairingCreateResponse read_kelvane_pairing_create_response(std::string_view body);
KelvanePairingPollResponse read_kelvane_pairing_poll_response(std::string_view body);

}  // namespace kelvane::protocol

template <>
struct kelvane::enums::EnumNames<kelvane::protocol::KelvanePairingStatus> {
  static constexpr std::array<std::string_view, 4> names{"pending", "approved", "expired", "cancelled"};
};
