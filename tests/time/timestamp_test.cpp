/*
 * Covers writing instants as RFC 3339 and list-style text, reading them back with a lenient and a
 * strict parser, and converting to and from Unix seconds and file times. The parsers give a result
 * that tests as true and holds a UTC instant with its offset, or tests as false and holds an
 * error. `parse_lenient` and `parse_strict` yield the bare instant and throw on failure. Most
 * expectations are built with `at`, so they do not depend on the parsers under test.
 */
#include "time/timestamp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace kelvane::time {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-05-01T10:00:00Z
constexpr std::int64_t kMayFirstTen = 1714557600;

// `extra` may be negative: at(0, -500 ms) is half a second before the epoch, 23:59:59.5 on the
// last day of 1969.
Timestamp at(std::int64_t unix_seconds, nanoseconds extra = nanoseconds{0}) {
  return Timestamp{seconds{unix_seconds}} + extra;
}

// The fraction grows in groups of three digits: none for a whole second, then three, six or nine,
// whichever is the shortest that loses nothing. So 250 ms is ".250", not ".25", and 1 microsecond
// is ".000001".
TEST(FormatRfc3339, UsesFewestExactFractionDigits) {
  struct Case {
    const char* name;
    Timestamp t;
    UtcMark mark;
    const char* text;
  };
  // 2025-03-01T09:05:07Z
  const std::int64_t base = 1740819907;
  const Case cases[] = {
      {"whole second", at(base), UtcMark::Z, "2025-03-01T09:05:07Z"},
      {"milliseconds", at(base, milliseconds{250}), UtcMark::Z, "2025-03-01T09:05:07.250Z"},
      {"one microsecond", at(base, microseconds{1}), UtcMark::Z, "2025-03-01T09:05:07.000001Z"},
      {"seven nanoseconds", at(base, nanoseconds{7}), UtcMark::Z, "2025-03-01T09:05:07.000000007Z"},
      {"microseconds", at(base, microseconds{123456}), UtcMark::Z, "2025-03-01T09:05:07.123456Z"},
      {"numeric offset", at(base, microseconds{123456}), UtcMark::PlusZero,
       "2025-03-01T09:05:07.123456+00:00"},
      {"numeric offset whole", at(base), UtcMark::PlusZero, "2025-03-01T09:05:07+00:00"},
      {"epoch", at(0), UtcMark::Z, "1970-01-01T00:00:00Z"},
      {"before the epoch", at(0, milliseconds{-500}), UtcMark::Z, "1969-12-31T23:59:59.500Z"},
      {"leap day", at(1709210096), UtcMark::Z, "2024-02-29T12:34:56Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339(c.t, c.mark), c.text);
  }
}

// The offset is in minutes and changes the clock shown, not the instant: 10:00 UTC with -330 reads
// 04:30 and "-05:30". A zero offset is written "+00:00" here, not "Z".
TEST(FormatRfc3339, WritesLocalTimeWithItsOffset) {
  EXPECT_EQ(format_rfc3339(OffsetTime{at(kMayFirstTen), 120}), "2024-05-01T12:00:00+02:00");
  EXPECT_EQ(format_rfc3339(OffsetTime{at(kMayFirstTen, milliseconds{5}), -330}),
            "2024-05-01T04:30:00.005-05:30");
  EXPECT_EQ(format_rfc3339(OffsetTime{at(kMayFirstTen), 0}), "2024-05-01T10:00:00+00:00");
}

TEST(FormatUtc, ExpandsTheListFormats) {
  // The 999 ms must be dropped, not rounded up to 14:05:01.
  const Timestamp t = at(1741356300, milliseconds{999});  // 2025-03-07T14:05:00.999Z
  EXPECT_EQ(format_utc(t, "%Y-%m-%d %H:%M:%S"), "2025-03-07 14:05:00");
  EXPECT_EQ(format_utc(t, "%m-%d %H:%M"), "03-07 14:05");
  EXPECT_EQ(format_utc(t, "%Y-%m-%d"), "2025-03-07");
  // "%%" gives one percent sign, while an unknown "%q" and a lone "%" at the end are copied
  // unchanged.
  EXPECT_EQ(format_utc(t, "100%% %q%"), "100% %q%");
}

// A text that must parse, with the UTC instant it stands for once its offset is taken off.
struct Accepted {
  const char* text;
  Timestamp expected;
};

// A text that must fail, with the exact message, so a case also fixes which kind of error is
// reported.
struct Refused {
  const char* text;
  const char* message;
};

// Beyond RFC 3339 this parser takes one-digit fields, blanks around many parts, "UTC" in any case,
// an offset without its colon, U+2212 as a minus sign and a plus before the year. Digits after the
// ninth are cut off, not rounded: .123456789999 keeps 123456789 ns. Second 60 runs into the next
// minute, so 2016-12-31T23:59:60Z is midnight of the new year.
TEST(ParseLenient, AcceptsTheRelaxedForms) {
  const Timestamp ten = at(kMayFirstTen);
  const Accepted cases[] = {
      {"2024-05-01T10:00:00Z", ten},
      {"2024-05-01t10:00:00z", ten},
      {"2024-05-01 10:00:00Z", ten},
      {"2024-05-01T10:00:00UTC", ten},
      {"2024-05-01T10:00:00uTc", ten},
      {"2024-05-01T12:00:00+02:00", ten},
      {"2024-05-01T12:00:00+0200", ten},
      {"2024-05-01T12:00:00 +02 00", ten},
      {"2024-05-01T12:00:00+02 : :00", ten},
      {"2024-05-01T08:00:00-02:00", ten},
      {"2024-05-01T08:00:00\u221202:00", ten},
      {"2024-5-1T10:0:0Z", ten},
      {"  2024-05-01T10:00:00Z \t\n", ten},
      {"\u30002024-05-01T10:00:00Z\u00a0", ten},
      {"2024 - 05 -01T 10 :00: 00 Z", ten},
      {"2024-05-01  10:00:00Z", ten},
      {"+2024-05-01T10:00:00Z", ten},
      {"2024-05-01T10:00:00.5Z", at(kMayFirstTen, milliseconds{500})},
      {"2024-05-01T10:00:00.123456789999Z", at(kMayFirstTen, nanoseconds{123456789})},
      {"2024-05-01T10:00:00.000000007Z", at(kMayFirstTen, nanoseconds{7})},
      {"2024-05-01T10:00:00.5 Z", at(kMayFirstTen, milliseconds{500})},
      {"2016-12-31T23:59:60Z", at(1483228800)},
      {"1969-12-31T23:59:59.5Z", at(0, milliseconds{-500})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseResult r = parse_rfc3339_lenient(c.text);
    // Leaves the test at the first refused text, because the next line dereferences the value.
    ASSERT_TRUE(r) << message(r.error);
    EXPECT_EQ(r.value->utc, c.expected);
  }
}

// The message depends on how the text fails. One that stops too early is premature, one with a
// wrong character at some position is invalid, and a complete time followed by more is trailing
// input. Thus "10:00Z" is invalid because "Z" stands where the colon before the seconds belongs,
// and "+02:00:00" is trailing because the offset is already complete after "+02:00".
TEST(ParseLenient, RefusesWithTheParserMessage) {
  // The range cases are well formed but name no usable instant. Some have a field out of bounds or
  // a day the month lacks, such as 29 February 2023. Others are real dates that a signed 64-bit
  // count of nanoseconds cannot reach, since it spans roughly 1677 to 2262: year 9999 is too late,
  // and "24" is read as the year 24, not 2024.
  const Refused cases[] = {
      {"", "premature end of input"},
      {"   ", "premature end of input"},
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01T10:00:00+02", "premature end of input"},
      {"2024-05-01T10:00:00+02:0", "premature end of input"},
      {"2024-05-01T10:00:00UT", "premature end of input"},
      {"2024-05-01T10:00:00.", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00Z", "input contains invalid characters"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024-05-01 T10:00:00Z", "input contains invalid characters"},
      {"2024/05/01T10:00:00Z", "input contains invalid characters"},
      {"20245-05-01T10:00:00Z", "input contains invalid characters"},
      {"2024-123-01T10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00UTX", "input contains invalid characters"},
      {"2024-05-01T10:00:00GMT", "input contains invalid characters"},
      {"2024-05-01T10:00:00+2:00", "input contains invalid characters"},
      {"2024-05-01T10:00:00 . 5Z", "input contains invalid characters"},
      {"May 1 2024", "input contains invalid characters"},
      {"2024-05-01T10:00:00Zx", "trailing input"},
      {"2024-05-01T10:00:00Z 1", "trailing input"},
      {"2024-05-01T10:00:00+02:00:00", "trailing input"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2024-00-01T10:00:00Z", "input is out of range"},
      {"2024-05-32T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:60:00Z", "input is out of range"},
      {"2024-05-01T10:00:61Z", "input is out of range"},
      {"2024-05-01T10:00:00+02:60", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"9999-12-31T23:59:59Z", "input is out of range"},
      {"24-05-01T10:00:00Z", "input is out of range"},
      {"+99999999999999999999999-05-01T10:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseResult r = parse_rfc3339_lenient(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error), c.message);
  }
}

// Strict still allows a lower-case "t" or "z", a space in place of the "T", and a fraction longer
// than nine digits, which is cut. An offset is taken off to reach UTC: 23:36:07 at -05:30 is
// 05:06:07 on the next day.
TEST(ParseStrict, AcceptsRfc3339WithAnyOffset) {
  // 2025-03-04T05:06:07Z
  const std::int64_t base = 1741064767;
  const Accepted cases[] = {
      {"2025-03-04T05:06:07+00:00", at(base)},
      {"2025-03-04T05:06:07.5Z", at(base, milliseconds{500})},
      {"2025-03-04T07:06:07+02:00", at(base)},
      {"2025-03-03T23:36:07-05:30", at(base)},
      {"2025-03-04t05:06:07z", at(base)},
      {"2025-03-04 05:06:07Z", at(base)},
      {"2025-03-04T05:06:07.123456789123+00:00", at(base, nanoseconds{123456789})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseResult r = parse_rfc3339_strict(c.text);
    ASSERT_TRUE(r) << message(r.error);
    EXPECT_EQ(r.value->utc, c.expected);
  }
}

TEST(ParseStrict, RefusesEverythingElse) {
  // The one-digit month, leading blank, colonless offset, "UTC", blank before "Z", leading plus
  // and U+2212 are forms the lenient parser takes; here they count as invalid characters. A blank
  // after a complete time is trailing input instead.
  const Refused cases[] = {
      {"", "premature end of input"},
      {"2025-03-04", "premature end of input"},
      {"2025-03-04T05:06:07", "premature end of input"},
      {"2025-03-04T05:06:07+02", "premature end of input"},
      {"2025-3-04T05:06:07Z", "input contains invalid characters"},
      {" 2025-03-04T05:06:07Z", "input contains invalid characters"},
      {"2025-03-04T05:06:07+0200", "input contains invalid characters"},
      {"2025-03-04T05:06:07UTC", "input contains invalid characters"},
      {"2025-03-04T05:06:07 Z", "input contains invalid characters"},
      {"+2025-03-04T05:06:07Z", "input contains invalid characters"},
      {"2025-03-04T05:06:07\u221202:00", "input contains invalid characters"},
      {"2025-03-04T05:06:07Z ", "trailing input"},
      {"2025-13-04T05:06:07Z", "input is out of range"},
      {"2025-02-29T05:06:07Z", "input is out of range"},
      {"2025-03-04T05:06:07+24:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParseResult r = parse_rfc3339_strict(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error), c.message);
  }
}

// The result holds the instant in UTC and the offset beside it, 10:00:00.250 and 120 here, and
// formatting puts them together again. A "Z" is read as offset 0, so it comes back as "+00:00".
TEST(ParseStrict, KeepsTheOffsetItWasWrittenWith) {
  const ParseResult r = parse_rfc3339_strict("2024-05-01T12:00:00.250+02:00");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value->offset_minutes, 120);
  EXPECT_EQ(format_rfc3339(*r.value), "2024-05-01T12:00:00.250+02:00");

  const ParseResult z = parse_rfc3339_strict("2024-05-01T12:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(format_rfc3339(*z.value), "2024-05-01T12:00:00+00:00");
}

TEST(ParseRfc3339, ReadsBackEveryWrittenText) {
  const nanoseconds fractions[] = {nanoseconds{0},        milliseconds{1},      milliseconds{999},
                                   microseconds{1},       microseconds{999999}, nanoseconds{1},
                                   nanoseconds{999999999}};
  // The bases include both sides of the epoch, down to the start of 1900. Base -1 with a fraction
  // of 1 ms is 0.999 s before the epoch, where rounding towards zero would show up as a wrong
  // second.
  const std::int64_t bases[] = {0, -1, kMayFirstTen, 4102444799 /* 2099-12-31T23:59:59Z */, -2208988800};
  for (const auto base : bases) {
    for (const auto fraction : fractions) {
      const Timestamp t = at(base, fraction);
      for (const auto mark : {UtcMark::Z, UtcMark::PlusZero}) {
        const std::string text = format_rfc3339(t, mark);
        SCOPED_TRACE(text);
        // Whatever the formatter writes, with either mark, both parsers must read back to the same
        // nanosecond.
        EXPECT_EQ(parse_strict(text), t);
        EXPECT_EQ(parse_lenient(text), t);
      }
    }
  }
}

// The error text is the parser message alone, with no input or context added. The kind of failure
// travels as a marker that callers look up in the error, so they need not compare text.
TEST(ParseRfc3339, ThrowingFormsCarryOnlyTheMessage) {
  try {
    (void)parse_lenient("2024-05-01T10:00:00");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full_text(), "premature end of input");
    const auto* marker = e.find<TimeParseErrorMarker>();
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->error, ParseError::PrematureEnd);
  }
  // The blank before the offset is fine for the lenient parser, so this throw shows that
  // `parse_strict` uses the strict rules.
  EXPECT_THROW((void)parse_strict("2024-05-01T10:00:00 +02:00"), Error);
}

TEST(UnixSeconds, ConvertsBothWaysAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(to_unix_seconds(at(kMayFirstTen, milliseconds{999})), kMayFirstTen);
  // Seconds round down to the earlier one, not towards zero: half a second before the epoch is -1,
  // not 0.
  EXPECT_EQ(to_unix_seconds(at(0, milliseconds{-500})), -1);
  EXPECT_EQ(unix_seconds_since_epoch(at(kMayFirstTen)), std::optional<std::uint64_t>(kMayFirstTen));
  // One nanosecond before the epoch already has no unsigned value; it must not be rounded up to 0.
  EXPECT_EQ(unix_seconds_since_epoch(at(0, nanoseconds{-1})), std::nullopt);

  EXPECT_EQ(from_unix_seconds(kMayFirstTen), parse_strict("2024-05-01T10:00:00Z"));
  EXPECT_EQ(from_unix_seconds(-86400), parse_strict("1969-12-31T00:00:00Z"));
  EXPECT_EQ(from_unsigned_unix_seconds(kMayFirstTen), at(kMayFirstTen));
  // These counts are valid integers, but turned into nanoseconds they overflow, so the answer is
  // empty rather than a wrapped or clamped instant.
  EXPECT_EQ(from_unsigned_unix_seconds(UINT64_MAX), std::nullopt);
  EXPECT_EQ(from_unix_seconds(INT64_MAX), std::nullopt);
  EXPECT_EQ(from_unix_seconds(INT64_MIN), std::nullopt);
}

TEST(FileTime, ModificationTimeReadsAsTheSameInstant) {
  testing::TempDir dir;
  const auto path = dir.path() / "f";
  std::ofstream(path) << "x";
  const Timestamp t = at(kMayFirstTen, milliseconds{250});
  // The file clock may count from a different epoch than the system clock, so the instant is
  // converted, not its raw count. The 250 ms would expose a conversion that keeps whole seconds
  // only.
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)));
  EXPECT_EQ(from_file_time(std::filesystem::last_write_time(path)), t);
}

}  // namespace
}  // namespace kelvane::time
