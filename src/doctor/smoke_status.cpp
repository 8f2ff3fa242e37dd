/*
 * Judges a recorded smoke run by a chain of tests, where the first one to fail writes its
 * recoverable fix and returns: the file exists, its signature matches, the required suites are
 * completed, a time can be parsed, and the age is within the limit. Only a record that passes them
 * all gets the ok line. Errors in reading or parsing are thrown with the path as context and count
 * no fix. The signature comes before the age, so a mismatched run is reported as such even when it
 * is also stale.
 */
#include "doctor/smoke_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "doctor/local_checks.hpp"
#include "error/error.hpp"
#include "fs/read_file.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "text/words.hpp"
#include "time/saturating.hpp"

namespace kelvane::doctor {
namespace {

/// The member's text; nothing when it is absent or not text.
const std::string* smoke_text(const nlohmann::json& object, const char* key) {
  return json::string_member(object, key);
}

/// The text elements of the member when it is an array (others skipped).
std::optional<std::vector<std::string>> smoke_texts(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = json::find_member(object, key);
  // Nothing is kept apart from an empty list: an absent required_suites gets the default suites,
  // while an empty array requires none.
  if (value == nullptr || !json::is_array(*value)) return std::nullopt;
  return json::string_elements(*value);
}

/// A list that names at least one version must name exactly the expected ones.
bool smoke_versions_match(const nlohmann::json& signature, const char* key,
                          const std::vector<std::string>& expected) {
  const auto listed = smoke_texts(signature, key);
  // Order counts as well: a recorded ["a", "b"] does not match an expected ["b", "a"].
  return !listed || listed->empty() || *listed == expected;
}

}  // namespace

bool smoke_signature_matches(const nlohmann::json& signature, const ExpectedSmokeSignature& expected) {
  if (expected.model) {
    const std::string* model = smoke_text(signature, "model");
    // An expected model must be present in the record, whereas a base URL or smoke version that
    // the record lacks is let through below.
    if (model == nullptr || *model != *expected.model) return false;
  }
  if (expected.api_base_url) {
    const std::string* base_url = smoke_text(signature, "api_base_url");
    if (base_url != nullptr && *base_url != *expected.api_base_url) return false;
  }
  if (const std::string* version = smoke_text(signature, "smoke_version")) {
    if (std::find(kAcceptedSmokeVersions.begin(), kAcceptedSmokeVersions.end(), *version) ==
        kAcceptedSmokeVersions.end()) {
      return false;
    }
  }
  return smoke_versions_match(signature, "online_build_versions", expected.online_build_versions) &&
         smoke_versions_match(signature, "online_tool_protocol_versions",
                              expected.online_tool_protocol_versions);
}

std::optional<time::OffsetTime> parse_timestamp(std::string_view text) {
  std::string normalized(text);
  if (normalized.ends_with('Z')) normalized.replace(normalized.size() - 1, 1, "+00:00");
  return time::parse_rfc3339_strict(normalized).value;
}

std::chrono::nanoseconds smoke_stale_limit(std::int64_t stale_hours) {
  // With a 64-bit nanosecond count the limit tops out near 2,562,047 hours, about 292 years;
  // larger values stay there.
  return time::saturating_signed_duration<std::chrono::hours>(stale_hours);
}

std::int64_t smoke_stale_hours(std::uint64_t hours) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The clamp has to come before the cast: 2^63 would otherwise become a negative count, and a
  // negative limit would make a fresh record look stale.
  return static_cast<std::int64_t>(std::min(hours, kMax));
}

void check_smoke_status(Writer& writer, DoctorCounters& counters, const std::filesystem::path& path,
                        std::int64_t stale_hours, const ExpectedSmokeSignature& expected) {
  check_smoke_status(writer, counters, path, stale_hours, expected, time::now_utc());
}

void check_smoke_status(Writer& writer, DoctorCounters& counters, const std::filesystem::path& path,
                        std::int64_t stale_hours, const ExpectedSmokeSignature& expected,
                        time::Timestamp now) {
  const std::string shown = path.string();
  // Tested first so that a missing file is a finding; one that vanishes after this test fails in
  // the read below and is thrown.
  if (!metadata_readable(path)) {
    fix_recoverable(
        writer, counters,
        "smoke status file is missing at " + shown + ". Run the Kelvane smoke suite to refresh it.");
    return;
  }
  const std::string text = with_context("read " + shown, [&] { return fs::read_utf8_file(path); });
  const json::Data parsed = with_context("parse " + shown, [&] { return json::to_data(json::parse(text)); });
  const nlohmann::json& status = *parsed;

  const nlohmann::json* signature = json::find_member(status, "model_signature");
  // The null test must stay first, since the later operands dereference the pointer. A record
  // without a signature object is a mismatch even when nothing is expected.
  if (signature == nullptr || !json::is_object(*signature) ||
      !smoke_signature_matches(*signature, expected)) {
    fix_recoverable(writer, counters,
                    "smoke status at " + shown +
                        " does not match the current Kelvane model signature. Re-run the smoke suite.");
    return;
  }

  const std::vector<std::string> required =
      smoke_texts(status, "required_suites").value_or(std::vector<std::string>{"apps", "concurrency"});
  const std::vector<std::string> completed =
      smoke_texts(status, "completed_suites").value_or(std::vector<std::string>{});
  std::vector<std::string> missing;
  for (const std::string& suite : required) {
    // With the default suites and completed_suites ["apps"], missing becomes ["concurrency"];
    // without a completed list both are reported, in the order required.
    if (std::find(completed.begin(), completed.end(), suite) == completed.end()) missing.push_back(suite);
  }
  if (!missing.empty()) {
    fix_recoverable(writer, counters,
                    fmt::format("smoke status is missing completed suites: {}", text::join(missing, ", ")));
    return;
  }

  std::optional<time::OffsetTime> recorded;
  // last_successful_at is consulted only when updated_at is absent, not text or does not parse; a
  // usable updated_at wins even if the other is later.
  for (const char* key : {"updated_at", "last_successful_at"}) {
    if (const std::string* value = smoke_text(status, key)) recorded = parse_timestamp(*value);
    if (recorded) break;
  }
  if (!recorded) {
    fix_recoverable(writer, counters, "smoke status at " + shown + " is missing a usable timestamp");
    return;
  }

  // Clamped, so that a record from the far past is simply very old.
  const std::chrono::nanoseconds age =
      time::saturating_sub(now, recorded->utc.time_since_epoch()).time_since_epoch();
  // The limit itself still passes: with 24 stale hours, an age of exactly 24 hours is current. One
  // nanosecond more is stale yet still shown as 24 hours, because duration_cast drops the
  // fraction.
  if (age > smoke_stale_limit(stale_hours)) {
    fix_recoverable(writer, counters,
                    fmt::format("smoke status is stale ({} hours old). Re-run the Kelvane smoke suite.",
                                std::chrono::duration_cast<std::chrono::hours>(age).count()));
    return;
  }
  ok(writer, "smoke status is current for model '" + expected.model.value_or("unknown") + "' at " +
                 time::format_rfc3339(*recorded));
}

}  // namespace kelvane::doctor
