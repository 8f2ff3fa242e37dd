/*
 * Reads and writes RFC 3339 times. Each of the two readers walks the text left to right with a
 * Scanner and fills a Fields, which to_offset_time turns into a UTC instant plus the offset. A
 * failure on that path is a thrown Fail; run_reader catches it and returns a ParseResult, and the
 * throwing forms turn that into an Error. Writing splits the instant into a day and a time of day,
 * rounding towards the past so that times before 1970 come out right. The rest converts between
 * instants, Unix seconds and file times.
 */
#include "time/timestamp.hpp"

#include <limits>

#include "log/fmt_format.hpp"
#include "text/unicode.hpp"

namespace kelvane::time {

namespace {

namespace chr = std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// std::chrono::year holds -32767..32767; beyond that no Timestamp fits anyway.
constexpr std::int64_t kMaxYearMagnitude = 32767;

// Thrown inside the readers only; turned into a ParseResult at their edge.
struct Fail {
  ParseError error;
};

// The fields a reader collects before they become an instant.
struct Fields {
  // Wide and signed because the lenient reader takes a signed year of any length; to_offset_time
  // limits it before narrowing.
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  // May be 60, for a leap second.
  unsigned second = 0;
  std::uint32_t nanos = 0;
  // Positive east of UTC, so it is subtracted to get from the written time to UTC.
  int offset_minutes = 0;
};

// Both bounds are inclusive.
void check_range(std::int64_t value, std::int64_t low, std::int64_t high) {
  if (value < low || value > high) throw Fail{ParseError::OutOfRange};
}

// A cursor over the text that moves only forward. Reading a character needs a prior at_end check,
// since peek does not test the position itself.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void advance(std::size_t n = 1) { pos_ += n; }
  bool starts_with(std::string_view prefix) const { return s_.substr(pos_).starts_with(prefix); }

  // A character other than the expected one; at the end of the text that is
  // an incomplete time rather than a wrong one.
  [[noreturn]] void unexpected() const {
    throw Fail{at_end() ? ParseError::PrematureEnd : ParseError::InvalidCharacters};
  }

  void expect(char c) {
    if (at_end() || peek() != c) unexpected();
    advance();
  }

  bool is_digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // Between `min` and `max` decimal digits; a value too large for 64 bits is
  // out of range.
  std::int64_t digits(std::size_t min, std::size_t max) {
    std::int64_t value = 0;
    std::size_t count = 0;
    while (count < max && is_digit()) {
      const int d = peek() - '0';
      // Tests before multiplying, so the sum below cannot overflow: after 922337203685477580 a
      // digit 7 still fits (it gives the largest value), while an 8 is refused.
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) throw Fail{ParseError::OutOfRange};
      value = value * 10 + d;
      advance();
      ++count;
    }
    // Too few digits are reported by what stopped the run: for two wanted digits, "5" is a
    // premature end and "5:" has an invalid character.
    if (count < min) unexpected();
    return value;
  }

  // "." already consumed: one or more digits, the first nine kept.
  std::uint32_t fraction() {
    if (!is_digit()) unexpected();
    std::uint32_t nanos = 0;
    std::size_t count = 0;
    while (is_digit()) {
      // Digits after the ninth are consumed but dropped, so the value is cut off, not rounded, and
      // nine digits always fit 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(peek() - '0');
      ++count;
      advance();
    }
    // Scales a short fraction up to nanoseconds: ".5" gives 5, then eight more factors of ten make
    // 500000000.
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
  }

  bool skip_one_whitespace() {
    if (at_end()) return false;
    // Decodes with a copy of the position, so a character that is not white space stays unread for
    // the caller.
    std::size_t next = pos_;
    if (!text::is_unicode_whitespace(text::decode_one(s_, next))) return false;
    pos_ = next;
    return true;
  }

  void skip_whitespace() {
    while (skip_one_whitespace()) {
    }
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Sign of a numeric offset at the scanner, consumed; 0 when none is there.
int offset_sign(Scanner& in, bool allow_unicode_minus) {
  // Returning 0 leaves the scanner where it was, so the caller's `unexpected` judges the right
  // place: end of text or wrong character.
  if (in.at_end()) return 0;
  if (in.peek() == '+') {
    in.advance();
    return 1;
  }
  if (in.peek() == '-') {
    in.advance();
    return -1;
  }
  constexpr std::string_view kMinusSign = "\u2212";
  if (allow_unicode_minus && in.starts_with(kMinusSign)) {
    in.advance(kMinusSign.size());
    return -1;
  }
  return 0;
}

// Joins the parts into signed minutes, at most 23 * 60 + 59 = 1439 either way: sign -1 with 5 and
// 30 gives -330.
int finish_offset(int sign, std::int64_t hours, std::int64_t minutes) {
  check_range(minutes, 0, 59);
  check_range(hours, 0, 23);
  return sign * static_cast<int>(hours * 60 + minutes);
}

OffsetTime to_offset_time(const Fields& f) {
  // Must come before the cast to int, which a longer signed year would not survive.
  if (f.year < -kMaxYearMagnitude || f.year > kMaxYearMagnitude) throw Fail{ParseError::OutOfRange};
  const chr::year_month_day date{chr::year{static_cast<int>(f.year)}, chr::month{f.month}, chr::day{f.day}};
  // A day that its month does not have (30 February).
  if (!date.ok()) throw Fail{ParseError::OutOfRange};
  const std::int64_t days = chr::sys_days{date}.time_since_epoch().count();
  // A second of 60 (a leap second) is held as the first second of the next
  // minute: the clock has no place for it.
  const std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second -
                               static_cast<std::int64_t>(f.offset_minutes) * 60;
  // 128 bits are needed because years up to 32767 pass the check above, but their nanosecond count
  // goes far past 64 bits; the range test has to see the true value.
  const __int128 nanos = static_cast<__int128>(seconds) * kNanosPerSecond + f.nanos;
  if (nanos < std::numeric_limits<std::int64_t>::min() || nanos > std::numeric_limits<std::int64_t>::max()) {
    throw Fail{ParseError::OutOfRange};
  }
  return OffsetTime{Timestamp{chr::nanoseconds{static_cast<std::int64_t>(nanos)}}, f.offset_minutes};
}

Fields read_strict(std::string_view text) {
  Scanner in(text);
  Fields f;
  f.year = in.digits(4, 4);
  in.expect('-');
  f.month = static_cast<unsigned>(in.digits(2, 2));
  // Each field is checked as soon as it is read, so the first problem in the text decides the
  // error: "2025-13" is out of range, not a premature end.
  check_range(f.month, 1, 12);
  in.expect('-');
  f.day = static_cast<unsigned>(in.digits(2, 2));
  check_range(f.day, 1, 31);
  if (in.at_end() || (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ')) in.unexpected();
  in.advance();
  f.hour = static_cast<unsigned>(in.digits(2, 2));
  check_range(f.hour, 0, 23);
  in.expect(':');
  f.minute = static_cast<unsigned>(in.digits(2, 2));
  check_range(f.minute, 0, 59);
  in.expect(':');
  f.second = static_cast<unsigned>(in.digits(2, 2));
  check_range(f.second, 0, 60);
  if (!in.at_end() && in.peek() == '.') {
    in.advance();
    f.nanos = in.fraction();
  }
  if (!in.at_end() && (in.peek() == 'Z' || in.peek() == 'z')) {
    in.advance();
  } else {
    const int sign = offset_sign(in, false);
    if (sign == 0) in.unexpected();
    const std::int64_t hours = in.digits(2, 2);
    in.expect(':');
    const std::int64_t minutes = in.digits(2, 2);
    f.offset_minutes = finish_offset(sign, hours, minutes);
  }
  // Reached only after a complete time, so text left over gets its own error.
  if (!in.at_end()) throw Fail{ParseError::TrailingInput};
  return f;
}

Fields read_lenient(std::string_view text) {
  Scanner in(text);
  Fields f;
  in.skip_whitespace();
  if (!in.at_end() && (in.peek() == '+' || in.peek() == '-')) {
    const bool negative = in.peek() == '-';
    in.advance();
    // The sign lifts the limit on the number of digits. Negating the result is harmless, since the
    // magnitude never exceeds the largest signed value.
    const std::int64_t magnitude = in.digits(1, std::numeric_limits<std::size_t>::max());
    f.year = negative ? -magnitude : magnitude;
  } else {
    // A fifth digit is left for the separator check, which rejects it as an invalid character. A
    // short year is taken literally: "25" is the year 25, which then falls outside the range of a
    // Timestamp.
    f.year = in.digits(1, 4);
  }
  // One of the date's or the time's numbers with its separator before it.
  auto field = [&in](char separator, std::int64_t low, std::int64_t high) {
    in.skip_whitespace();
    in.expect(separator);
    in.skip_whitespace();
    const std::int64_t value = in.digits(1, 2);
    check_range(value, low, high);
    return static_cast<unsigned>(value);
  };
  f.month = field('-', 1, 12);
  f.day = field('-', 1, 31);
  // White space is not skipped before this test because a space may itself be the separator; more
  // may follow it.
  if (in.at_end() || (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ')) in.unexpected();
  in.advance();
  in.skip_whitespace();
  f.hour = static_cast<unsigned>(in.digits(1, 2));
  check_range(f.hour, 0, 23);
  f.minute = field(':', 0, 59);
  f.second = field(':', 0, 60);
  if (!in.at_end() && in.peek() == '.') {
    in.advance();
    f.nanos = in.fraction();
  }
  in.skip_whitespace();
  // The zone is required here too, and the peeks below need a character to look at.
  if (in.at_end()) throw Fail{ParseError::PrematureEnd};
  if (in.peek() == 'Z' || in.peek() == 'z') {
    in.advance();
  } else if (in.peek() == 'U' || in.peek() == 'u') {
    in.advance();
    for (const char c : {'t', 'c'}) {
      // Accepts either case for each letter, 'a' - 'A' being the distance between the cases in
      // ASCII.
      if (in.at_end() || (in.peek() != c && in.peek() != c - ('a' - 'A'))) in.unexpected();
      in.advance();
    }
  } else {
    const int sign = offset_sign(in, true);
    if (sign == 0) in.unexpected();
    const std::int64_t hours = in.digits(2, 2);
    // Any run of ":" and white space may part the hours from the minutes.
    while (!in.at_end()) {
      if (in.peek() == ':') {
        in.advance();
      } else if (!in.skip_one_whitespace()) {
        break;
      }
    }
    const std::int64_t minutes = in.digits(2, 2);
    f.offset_minutes = finish_offset(sign, hours, minutes);
  }
  in.skip_whitespace();
  if (!in.at_end()) throw Fail{ParseError::TrailingInput};
  return f;
}

template <class Reader>
ParseResult run_reader(Reader read, std::string_view text) {
  try {
    // The conversion runs inside the try as well, because it throws Fail for days and instants
    // that do not exist. Exceptions of other types pass through.
    return ParseResult{to_offset_time(read(text)), ParseError::InvalidCharacters};
  } catch (const Fail& fail) {
    return ParseResult{std::nullopt, fail.error};
  }
}

Timestamp value_or_throw(const ParseResult& result) {
  if (!result) throw Error(std::string(message(result.error)), TimeParseErrorMarker(result.error));
  // Only the instant is handed on; the offset it was written with is dropped.
  return result.value->utc;
}

// The date, "T" and the time of day of `local`, with the shortest exact
// fraction of 0, 3, 6 or 9 digits.
void append_date_time(std::string& out, Timestamp local) {
  // Floor, not truncation, keeps the time of day non-negative: one nanosecond before the epoch
  // falls on 1969-12-31 at 23:59:59.999999999.
  const auto day_start = chr::floor<chr::days>(local);
  const chr::year_month_day date{day_start};
  const chr::hh_mm_ss<chr::nanoseconds> clock{local - day_start};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count());
  const std::int64_t nanos = clock.subseconds().count();
  if (nanos == 0) return;
  // Tries the coarsest unit first: 120000000 is written ".120", 1500000 is written ".001500" and
  // 1500 is written ".000001500".
  if (nanos % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
}

}  // namespace

Timestamp now_utc() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

std::string format_rfc3339(Timestamp t, UtcMark mark) {
  std::string out;
  // Enough for the longest usual text: 19 characters of date and time, 10 of fraction and 6 of
  // offset make 35.
  out.reserve(36);
  append_date_time(out, t);
  out += mark == UtcMark::Z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339(const OffsetTime& t) {
  std::string out;
  out.reserve(36);
  // Shifting the instant by its offset makes the UTC calendar fields read as the local ones.
  append_date_time(out, t.utc + chr::minutes{t.offset_minutes});
  // The sign is written separately, since division and remainder of a negative number would both
  // be negative: -330 becomes 5 and 30, written "-05:30".
  const int magnitude = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", t.offset_minutes < 0 ? '-' : '+', magnitude / 60,
                 magnitude % 60);
  return out;
}

std::string format_utc(Timestamp t, std::string_view pattern) {
  const auto day_start = chr::floor<chr::days>(t);
  const chr::year_month_day date{day_start};
  const chr::hh_mm_ss<chr::nanoseconds> clock{t - day_start};
  std::string out;
  // Appends to the same string as the `+=` calls, so both kinds of output stay in pattern order.
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A lone '%' at the end has no conversion letter after it and is copied as an ordinary
    // character.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    // Steps onto the conversion letter, so it is not looked at again: "%%Y" gives "%Y", not a
    // percent sign and the year.
    switch (pattern[++i]) {
      case 'Y':
        fmt::format_to(it, "{:04}", static_cast<int>(date.year()));
        break;
      case 'm':
        fmt::format_to(it, "{:02}", static_cast<unsigned>(date.month()));
        break;
      case 'd':
        fmt::format_to(it, "{:02}", static_cast<unsigned>(date.day()));
        break;
      case 'H':
        fmt::format_to(it, "{:02}", clock.hours().count());
        break;
      case 'M':
        fmt::format_to(it, "{:02}", clock.minutes().count());
        break;
      case 'S':
        fmt::format_to(it, "{:02}", clock.seconds().count());
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += pattern[i];
    }
  }
  return out;
}

std::string_view message(ParseError e) {
  switch (e) {
    case ParseError::OutOfRange:
      return "input is out of range";
    case ParseError::Impossible:
      return "no possible date and time matching input";
    case ParseError::NotEnough:
      return "input is not enough for unique date and time";
    case ParseError::InvalidCharacters:
      return "input contains invalid characters";
    case ParseError::PrematureEnd:
      return "premature end of input";
    case ParseError::TrailingInput:
      return "trailing input";
  }
  // Reached only for a value that is none of the enumerators.
  return "input contains invalid characters";
}

ParseResult parse_rfc3339_strict(std::string_view text) { return run_reader(read_strict, text); }

ParseResult parse_rfc3339_lenient(std::string_view text) { return run_reader(read_lenient, text); }

Timestamp parse_strict(std::string_view text) { return value_or_throw(parse_rfc3339_strict(text)); }

Timestamp parse_lenient(std::string_view text) { return value_or_throw(parse_rfc3339_lenient(text)); }

// Floor makes half a second before the epoch -1; truncation would give 0 and place it at the
// epoch.
std::int64_t to_unix_seconds(Timestamp t) { return chr::floor<chr::seconds>(t).time_since_epoch().count(); }

std::optional<std::uint64_t> unix_seconds_since_epoch(Timestamp t) {
  const std::int64_t seconds = to_unix_seconds(t);
  // Because of the floor, even one nanosecond before the epoch counts as negative here.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

std::optional<Timestamp> from_unix_seconds(std::int64_t seconds) {
  // Whole seconds whose nanosecond count fits 64 bits: 9223372036 on either side of the epoch.
  // Without the check, the conversion to nanoseconds below would overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond;
  if (seconds > kMax || seconds < kMin) return std::nullopt;
  return Timestamp{chr::seconds{seconds}};
}

std::optional<Timestamp> from_unsigned_unix_seconds(std::uint64_t seconds) {
  // Checked before the cast, which would turn a larger count into a negative one and so into an
  // instant before the epoch.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return from_unix_seconds(static_cast<std::int64_t>(seconds));
}

Timestamp from_file_time(std::filesystem::file_time_type t) {
  // The file clock may count from another epoch, so the time is moved to the system clock before
  // its precision is changed.
  return chr::time_point_cast<chr::nanoseconds>(chr::file_clock::to_sys(t));
}

}  // namespace kelvane::time
