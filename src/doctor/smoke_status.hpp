#pragma once
// The smoke status check: an external smoke suite records its last run in
// a JSON file, and the doctor tells whether that run belongs to the model
// and service configured now, completed every required suite, and is
// recent enough. The file is only read here, never written.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/findings.hpp"
#include "time/timestamp.hpp"

namespace kelvane::doctor {

/// The smoke suite versions whose records are still trusted.
inline constexpr std::array<std::string_view, 2> kAcceptedSmokeVersions{"2026-04-19-prod-v1",
                                                                        "2026-04-18-v1"};

/// What a recorded run must match. The lists come from the configured
/// model's catalogue entry and stay empty when the catalogue was not read
/// or does not list the model.
struct ExpectedSmokeSignature {
  std::vector<std::string> online_build_versions{};
  std::vector<std::string> online_tool_protocol_versions{};
  std::optional<std::string> api_base_url{};
  std::optional<std::string> model{};
};

/// Writes exactly one finding about the status file at `path`: a
/// recoverable fix when it is missing, does not match `expected`, lacks a
/// required suite or a usable time, or is older than `stale_hours`; else ok.
/// A file that exists but cannot be read ("read {path}") or is not JSON
/// ("parse {path}") is an error.
void check_smoke_status(Writer& writer, DoctorCounters& counters, const std::filesystem::path& path,
                        std::int64_t stale_hours, const ExpectedSmokeSignature& expected);
/// As above, judging the age at `now`.
void check_smoke_status(Writer& writer, DoctorCounters& counters, const std::filesystem::path& path,
                        std::int64_t stale_hours, const ExpectedSmokeSignature& expected,
                        time::Timestamp now);

/// Whether the "model_signature" object `signature` fits `expected`; texts
/// are compared byte for byte.
bool smoke_signature_matches(const nlohmann::json& signature, const ExpectedSmokeSignature& expected);

/// An RFC 3339 date-time with its offset ("Z" read as "+00:00"), or nothing.
std::optional<time::OffsetTime> parse_timestamp(std::string_view text);

/// The age beyond which a record is stale: `stale_hours` hours, clamped to
/// the range of a nanosecond duration instead of wrapping.
std::chrono::nanoseconds smoke_stale_limit(std::int64_t stale_hours);

/// The command line's unsigned hours as the signed count the check takes,
/// clamped to the largest signed value.
std::int64_t smoke_stale_hours(std::uint64_t hours);

}  // namespace kelvane::doctor
