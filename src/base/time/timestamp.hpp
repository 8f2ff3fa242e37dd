#pragma once
// Instants in UTC with nanosecond precision, their RFC 3339 text and the two
// ways of reading it back: strict RFC 3339 (stored times, dates in files we
// wrote) and the lenient form accepted for the time of a session event.
// Knows nothing of sessions or records.
//
// A `Timestamp` holds nanoseconds since the Unix epoch in a signed 64-bit
// count, so it spans 1677-09-21 to 2262-04-11; text outside that span reads
// as "input is out of range". All functions are pure and thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kelvane::time {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

/// The current time from the system clock.
Timestamp now_utc();

/// How the UTC offset of a written time looks: "Z" in JSON records, "+00:00"
/// in the state database and pushed event records.
enum class UtcMark { Z, PlusZero };

/// RFC 3339 text of `t` in UTC: "2025-03-01T09:05:07Z". The fraction of the
/// second is left out when zero, otherwise written with 3, 6 or 9 digits, the
/// fewest that hold it exactly, so texts of one form sort in time order.
std::string format_rfc3339(Timestamp t, UtcMark mark = UtcMark::Z);

/// An instant together with the offset it was written with.
struct OffsetTime {
  Timestamp utc;
  int offset_minutes = 0;  // east of UTC, -1439..1439
};

/// RFC 3339 text of the local time at `t.offset_minutes`, the offset written
/// "+HH:MM" (never "Z"), fraction as in `format_rfc3339`.
std::string format_rfc3339(const OffsetTime& t);

/// `t` in UTC through a small strftime subset: %Y %m %d %H %M %S and %%.
/// Other characters are copied; an unknown conversion is copied as is.
std::string format_utc(Timestamp t, std::string_view pattern);

/// Why a time text did not read. `message` gives the text users see.
enum class ParseError {
  OutOfRange,         // "input is out of range"
  Impossible,         // "no possible date and time matching input"
  NotEnough,          // "input is not enough for unique date and time"
  InvalidCharacters,  // "input contains invalid characters"
  PrematureEnd,       // "premature end of input"
  TrailingInput,      // "trailing input"
};

std::string_view message(ParseError e);

/// Marker carried by the `Error` that the throwing readers raise.
struct TimeParseErrorMarker : ErrorMarker {
  explicit TimeParseErrorMarker(ParseError e) : error(e) {}
  ParseError error;
};

/// The result of a non-throwing read: an instant with its offset, or why not.
struct ParseResult {
  std::optional<OffsetTime> value;
  ParseError error = ParseError::InvalidCharacters;  // meaningful only without a value

  explicit operator bool() const { return value.has_value(); }
};

/// Strict RFC 3339: "YYYY-MM-DD", "T" (or "t" or a space), "hh:mm:ss", an
/// optional fraction of one or more digits (the first nine are kept), and "Z",
/// "z" or a numeric offset "+hh:mm"/"-hh:mm". Nothing may follow.
ParseResult parse_rfc3339_strict(std::string_view text);

/// The lenient form read for event times: white space allowed around the
/// parts, one- or two-digit fields, a year of up to four digits or signed,
/// "T"/"t"/space between date and time, an offset "Z", "z", "UTC" in any case,
/// or a sign (also U+2212) with two hour digits, any run of ":" and white space,
/// and two minute digits.
ParseResult parse_rfc3339_lenient(std::string_view text);

/// Throwing forms: an `Error` whose only message is the parse message, with a
/// `TimeParseErrorMarker`.
Timestamp parse_strict(std::string_view text);
Timestamp parse_lenient(std::string_view text);

/// Whole seconds since the Unix epoch, rounded towards the past.
std::int64_t to_unix_seconds(Timestamp t);

/// Whole seconds since the epoch, or nothing for an instant before it.
std::optional<std::uint64_t> unix_seconds_since_epoch(Timestamp t);

/// The instant `seconds` after the epoch, or nothing when a `Timestamp`
/// cannot hold it.
std::optional<Timestamp> from_unix_seconds(std::int64_t seconds);
std::optional<Timestamp> from_unsigned_unix_seconds(std::uint64_t seconds);

/// A file's modification time as an instant.
Timestamp from_file_time(std::filesystem::file_time_type t);

}  // namespace kelvane::time
