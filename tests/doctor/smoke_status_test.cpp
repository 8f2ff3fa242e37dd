/*
 * Checks how a recorded smoke run is judged: its signature against the expected one, its completed
 * suites, its timestamp and its age against a limit in hours. The first tests take the signature
 * match, the timestamp parser and the hour limits one by one. The fixture then writes a status
 * file, runs the whole check at a fixed time and compares the one line it prints. Findings about
 * the record's content are printed and counted as recoverable, while a file that exists but cannot
 * be read or parsed raises an error.
 */
#include "doctor/smoke_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

#include "doctor/report_writer.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::doctor {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// Builds and protocols default to empty lists and the base URL is fixed, so a case spells out just
// the fields it is about.
ExpectedSmokeSignature expected_for(std::optional<std::string> model, std::vector<std::string> builds = {},
                                    std::vector<std::string> protocols = {}) {
  return ExpectedSmokeSignature{.online_build_versions = std::move(builds),
                                .online_tool_protocol_versions = std::move(protocols),
                                .api_base_url = "https://api.test",
                                .model = std::move(model)};
}

// The model is the strict field: once one is expected, a missing, differing or non-text model
// fails the match. The other fields are skipped when they are absent or of the wrong type, so an
// old record without them can still match.
TEST(SmokeSignature, EachFieldFollowsItsOwnRule) {
  struct Case {
    const char* name;
    json signature;
    ExpectedSmokeSignature expected;
    bool matches;
  };
  const Case cases[] = {
      {"empty object with a model expected", json::object(), expected_for("m1"), false},
      {"same model", {{"model", "m1"}}, expected_for("m1"), true},
      {"other model", {{"model", "m2"}}, expected_for("m1"), false},
      {"model compared byte for byte", {{"model", "M1"}}, expected_for("m1"), false},
      {"model not text", {{"model", 1}}, expected_for("m1"), false},
      {"no model resolved: not compared", {{"model", "anything"}}, expected_for(std::nullopt), true},
      {"no model resolved: empty object", json::object(), expected_for(std::nullopt), true},
      {"same base URL", {{"model", "m1"}, {"api_base_url", "https://api.test"}}, expected_for("m1"), true},
      {"other base URL", {{"model", "m1"}, {"api_base_url", "https://api.test/"}}, expected_for("m1"), false},
      {"base URL not text", {{"model", "m1"}, {"api_base_url", 7}}, expected_for("m1"), true},
      {"production smoke version",
       {{"model", "m1"}, {"smoke_version", "2026-04-19-prod-v1"}},
       expected_for("m1"),
       true},
      {"older smoke version",
       {{"model", "m1"}, {"smoke_version", "2026-04-18-v1"}},
       expected_for("m1"),
       true},
      {"unknown smoke version",
       {{"model", "m1"}, {"smoke_version", "2026-04-17-v1"}},
       expected_for("m1"),
       false},
      {"smoke version not text", {{"model", "m1"}, {"smoke_version", 3}}, expected_for("m1"), true},
      {"builds equal",
       {{"model", "m1"}, {"online_build_versions", {"b1", "b2"}}},
       expected_for("m1", {"b1", "b2"}),
       true},
      {"builds in another order",
       {{"model", "m1"}, {"online_build_versions", {"b2", "b1"}}},
       expected_for("m1", {"b1", "b2"}),
       false},
      {"builds listed, none expected",
       {{"model", "m1"}, {"online_build_versions", {"b1"}}},
       expected_for("m1"),
       false},
      {"builds list empty",
       {{"model", "m1"}, {"online_build_versions", json::array()}},
       expected_for("m1", {"b1"}),
       true},
      {"builds without text elements",
       {{"model", "m1"}, {"online_build_versions", {1, nullptr}}},
       expected_for("m1", {"b1"}),
       true},
      {"builds compared by their text elements",
       {{"model", "m1"}, {"online_build_versions", {"b1", 2, "b2"}}},
       expected_for("m1", {"b1", "b2"}),
       true},
      {"builds not an array",
       {{"model", "m1"}, {"online_build_versions", "b1"}},
       expected_for("m1", {"b9"}),
       true},
      {"protocols equal",
       {{"model", "m1"}, {"online_tool_protocol_versions", {"p1"}}},
       expected_for("m1", {}, {"p1"}),
       true},
      {"protocols differ",
       {{"model", "m1"}, {"online_tool_protocol_versions", {"p1", "p2"}}},
       expected_for("m1", {}, {"p1"}),
       false},
  };
  // Lists are reduced to their text elements before they are compared in order. `["b1", 2, "b2"]`
  // becomes b1, b2 and matches, while `[1, null]` becomes empty and is skipped like an absent
  // list. A list with text does not match when nothing is expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smoke_signature_matches(c.signature, c.expected), c.matches);
  }
}

TEST(SmokeTimestamp, OffsetsAndFractionsAreKeptForDisplay) {
  struct Case {
    const char* text;
    std::optional<std::string> shown;  // nothing: does not parse
    // Rows that do not parse leave this at 0, and the loop goes on before reading it.
    std::int64_t unix_seconds = 0;
  };
  const Case cases[] = {
      {"2026-04-19T10:00:00Z", "2026-04-19T10:00:00+00:00", 1776592800},
      {"2026-04-19T10:00:00z", "2026-04-19T10:00:00+00:00", 1776592800},
      {"2026-04-19T12:30:00+02:30", "2026-04-19T12:30:00+02:30", 1776592800},
      {"2026-04-19T05:00:00-05:00", "2026-04-19T05:00:00-05:00", 1776592800},
      {"2026-04-19T10:00:00.5Z", "2026-04-19T10:00:00.500+00:00", 1776592800},
      {"2026-04-19T10:00:00.000Z", "2026-04-19T10:00:00+00:00", 1776592800},
      {"2026-04-19T10:00:00.123456789+01:00", "2026-04-19T10:00:00.123456789+01:00", 1776589200},
      {"", std::nullopt},
      {"Z", std::nullopt},
      {"2026-04-19T10:00:00", std::nullopt},
      {"2026-04-19", std::nullopt},
      {"2026-04-19T10:00:00Z trailing", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_timestamp(c.text);
    // ASSERT rather than EXPECT, because the code below dereferences both optionals and relies on
    // them agreeing.
    ASSERT_EQ(parsed.has_value(), c.shown.has_value());
    if (!parsed) continue;
    // The display keeps the written offset, while `utc` holds the instant: 12:30 at +02:30 and
    // 10:00Z both give 1776592800. A fraction of .5 is shown as .500, and a zero fraction is
    // dropped.
    EXPECT_EQ(time::format_rfc3339(*parsed), *c.shown);
    EXPECT_EQ(time::to_unix_seconds(parsed->utc), c.unix_seconds);
  }
}

TEST(SmokeStaleHours, LimitsClampInsteadOfWrapping) {
  // Whole hours that fit in a signed 64-bit count of nanoseconds: 2562047. One more hour would
  // overflow the multiplication, so the limit is expected to clamp from there on, and likewise on
  // the negative side.
  const std::int64_t fits = nanoseconds::max().count() / 3'600'000'000'000;
  struct Case {
    const char* name;
    std::int64_t hours;
    nanoseconds limit;
  };
  const Case cases[] = {
      {"default", 168, hours{168}},
      {"zero", 0, nanoseconds{0}},
      {"negative", -2, -hours{2}},
      {"largest that fits", fits, hours{fits}},
      {"one more", fits + 1, nanoseconds::max()},
      {"far beyond the time library's range", 2562047788016, nanoseconds::max()},
      {"most negative that fits", -fits, -hours{fits}},
      {"one less", -fits - 1, nanoseconds::min()},
      {"i64 min", std::numeric_limits<std::int64_t>::min(), nanoseconds::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smoke_stale_limit(c.hours), c.limit);
  }
  // The command line's unsigned hours never turn negative.
  EXPECT_EQ(smoke_stale_hours(168), 168);
  // A plain cast of this value would give -1, a limit that calls even a record made right now
  // stale.
  EXPECT_EQ(smoke_stale_hours(UINT64_MAX), std::numeric_limits<std::int64_t>::max());
  // The smallest unsigned value that no longer fits the signed type.
  EXPECT_EQ(smoke_stale_hours(std::uint64_t{1} << 63), std::numeric_limits<std::int64_t>::max());
}

class SmokeStatusFileTest : public ::testing::Test {
 protected:
  /// The finding for `status` (written to the file as given), judged at `now_`.
  std::string check(const std::string& status, std::int64_t stale_hours = 168,
                    const ExpectedSmokeSignature& expected = expected_for("m1")) {
    kelvane::testing::write_text(path(), status);
    return check_file(stale_hours, expected);
  }
  // Judges the file as it stands, without writing it, so a test can also cover an absent file or
  // one it prepared itself.
  std::string check_file(std::int64_t stale_hours = 168,
                         const ExpectedSmokeSignature& expected = expected_for("m1")) {
    testing::StringWriter out;
    // Starts the counts afresh, so `counters_` describes the latest call alone even when a test
    // loops over many cases.
    counters_ = {};
    check_smoke_status(out, counters_, path(), stale_hours, expected, now_);
    return out.text_;
  }
  // GoogleTest builds a new fixture for each test, so a test starts with its own directory and no
  // status file in it.
  std::filesystem::path path() const { return dir_.path() / "status.json"; }
  /// A complete, matching record made `age` before `now_`.
  json record(nanoseconds age) const {
    // nlohmann::json turns a braced list into an object when its elements are all pairs that start
    // with a string. The suites are bare strings, so that list stays an array.
    return {{"model_signature", {{"model", "m1"}}},
            {"completed_suites", {"apps", "concurrency"}},
            {"updated_at", time::format_rfc3339(now_ - age)}};
  }

  kelvane::testing::TempDir dir_;
  DoctorCounters counters_;
  // A fixed time instead of the clock keeps the ages and the printed dates the same in each run.
  const time::Timestamp now_ = time::parse_strict("2026-05-01T12:00:00Z");
};

TEST_F(SmokeStatusFileTest, FindingsInTheOrderOfTheChecks) {
  const std::string at = path().string();
  const std::string current = "[ok] smoke status is current for model 'm1' at ";
  const std::string mismatch =
      "[fix] smoke status at " + at +
      " does not match the current Kelvane model signature. Re-run the smoke suite.\n";
  // These records start out current, an hour old with a matching model, and change one aspect
  // each, so the expected line can be put down to that change. This one has no `required_suites`,
  // so the default list applies, and that asks for concurrency too.
  json only_apps = record(hours{1});
  only_apps.erase("completed_suites");
  only_apps["completed_suites"] = {"apps"};
  // An empty required list is not the same as an absent one: it asks for nothing, so no completed
  // suites are needed.
  json none_required = record(hours{1});
  none_required["required_suites"] = json::array();
  none_required["completed_suites"] = json::array();
  json repeated = record(hours{1});
  // The number is ignored and "apps" is completed, which leaves "lint" twice. The report does not
  // merge the repeats.
  repeated["required_suites"] = {"lint", "apps", "lint", 4};
  json fallback_time = record(hours{1});
  fallback_time["updated_at"] = "last tuesday";
  // This is 07:30 UTC, four and a half hours before `now_`, so the record is current. The line
  // prints it with its own offset.
  fallback_time["last_successful_at"] = "2026-05-01T09:30:00+02:00";
  json no_time = record(hours{1});
  no_time["updated_at"] = "last tuesday";
  // Neither field can be used now: one is text that does not parse, the other is not text.
  no_time["last_successful_at"] = 17;
  json signature_not_object = record(hours{1});
  signature_not_object["model_signature"] = "m1";

  // The "other model" row has no suites and no time, yet the mismatch alone is reported: the
  // signature is judged first and a failure ends the check.
  struct Case {
    const char* name;
    std::string status;
    std::string line;
  };
  const Case cases[] = {
      {"array", "[1, 2]", mismatch},
      {"number", "42", mismatch},
      {"signature not an object", signature_not_object.dump(), mismatch},
      {"other model", json{{"model_signature", {{"model", "m2"}}}}.dump(), mismatch},
      {"default suites, only apps completed", only_apps.dump(),
       "[fix] smoke status is missing completed suites: concurrency\n"},
      {"nothing required", none_required.dump(),
       current + time::format_rfc3339(now_ - hours{1}, time::UtcMark::PlusZero) + "\n"},
      {"missing suites keep their order and repeats", repeated.dump(),
       "[fix] smoke status is missing completed suites: lint, lint\n"},
      {"last success when the update time is unusable", fallback_time.dump(),
       current + "2026-05-01T09:30:00+02:00\n"},
      {"no usable time", no_time.dump(), "[fix] smoke status at " + at + " is missing a usable timestamp\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.status), c.line);
    // The smoke findings count as recoverable and not as hard, so on their own they lead to a
    // degraded verdict, not a broken one.
    EXPECT_EQ(counters_.recoverable, c.line.starts_with("[fix]") ? 1u : 0u);
    EXPECT_EQ(counters_.hard, 0u);
  }
}

TEST_F(SmokeStatusFileTest, AgeAgainstTheLimit) {
  struct Case {
    const char* name;
    nanoseconds age;
    std::int64_t stale_hours;
    // The age must be greater than the limit to be stale. With a limit of -2 hours, an age of -1
    // hour is stale and one of -3 hours is current.
    std::optional<std::int64_t> stale_report;  // hours shown; nothing: current
  };
  const Case cases[] = {
      {"exactly at the limit", hours{168}, 168, std::nullopt},
      {"a nanosecond past it", hours{168} + nanoseconds{1}, 168, 168},
      {"hours are truncated", hours{200} + minutes{59}, 168, 200},
      {"in the future", -hours{30}, 168, std::nullopt},
      {"zero hours: a second old is stale", std::chrono::seconds{1}, 0, 0},
      {"negative hours: future but not far enough", -hours{1}, -2, -1},
      {"negative hours: far enough in the future", -hours{3}, -2, std::nullopt},
      {"huge limit clamps: nothing is stale", hours{2'000'000}, std::numeric_limits<std::int64_t>::max(),
       std::nullopt},
      {"huge negative limit clamps: everything is stale", -hours{2'000'000},
       std::numeric_limits<std::int64_t>::min(), -2'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = check(record(c.age).dump(), c.stale_hours);
    // The age is shown in whole hours, cut off and not rounded: 200 hours and 59 minutes print as
    // 200, and one second prints as 0.
    if (c.stale_report) {
      EXPECT_EQ(line, "[fix] smoke status is stale (" + std::to_string(*c.stale_report) +
                          " hours old). Re-run the Kelvane smoke suite.\n");
    } else {
      EXPECT_EQ(line, "[ok] smoke status is current for model 'm1' at " +
                          time::format_rfc3339(now_ - c.age, time::UtcMark::PlusZero) + "\n");
    }
  }
}

// From 1700 to `now_` is about 326 years, more than the 292 or so that a signed 64-bit nanosecond
// count can hold.
TEST_F(SmokeStatusFileTest, AncientRecordsAreStaleNotWrapped) {
  // Far enough back that now minus then overflows a nanosecond count.
  const std::string line = check(json{
      {"model_signature", {{"model", "m1"}}},
      {"completed_suites", {"apps", "concurrency"}},
      {"updated_at",
       "1700-01-01T00:00:00Z"}}.dump());
  // The true age is 2860548 hours. The report shows the largest whole number of hours that fits,
  // since the difference stops at the maximum instead of turning negative.
  EXPECT_EQ(line, "[fix] smoke status is stale (2562047 hours old). Re-run the Kelvane smoke suite.\n");
}

TEST_F(SmokeStatusFileTest, TheCurrentLineNamesTheResolvedModel) {
  // The record names no model and none is expected, so the signature matches and the line falls
  // back to 'unknown'. The `Z` of the timestamp is printed as `+00:00`.
  const json status = {{"model_signature", json::object()},
                       {"completed_suites", {"apps", "concurrency"}},
                       {"updated_at", "2026-05-01T11:00:00Z"}};
  EXPECT_EQ(check(status.dump(), 168, expected_for(std::nullopt)),
            "[ok] smoke status is current for model 'unknown' at 2026-05-01T11:00:00+00:00\n");
}

TEST_F(SmokeStatusFileTest, MissingUnreadableAndUnparsableFiles) {
  // Nothing has been written yet. An absent file is an ordinary finding, unlike the cases below,
  // which throw.
  EXPECT_EQ(check_file(), "[fix] smoke status file is missing at " + path().string() +
                              ". Run the Kelvane smoke suite to refresh it.\n");
  EXPECT_EQ(counters_.recoverable, 1u);

  // A directory at the path exists, so it is not reported as missing, but reading it as a file
  // fails.
  std::filesystem::create_directories(path());
  Error error = kelvane::testing::error_of([&] { check_file(); });
  EXPECT_EQ(error.what(), "read " + path().string());
  // The directory has to go before a file can be written under the same name.
  std::filesystem::remove(path());

  // Cut off after the key, so the text can be read but is not complete JSON.
  kelvane::testing::write_text(path(), "{\"model_signature\": ");
  error = kelvane::testing::error_of([&] { check_file(); });
  EXPECT_EQ(error.what(), "parse " + path().string());

  // The byte 0xFF does not occur in valid UTF-8. The error names the read step, so the text is
  // rejected before the JSON parser sees it.
  kelvane::testing::write_text(path(), "\xff\xfe{}");
  error = kelvane::testing::error_of([&] { check_file(); });
  EXPECT_EQ(error.what(), "read " + path().string());
}

}  // namespace
}  // namespace kelvane::doctor
