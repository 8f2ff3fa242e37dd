/*
 * Checks the building blocks of the doctor report: how counted findings become a verdict and exit
 * status, how a finding is printed and counted, and how a setting is resolved and reported. The
 * tests are tables of cases that write into an in-memory writer and compare the exact text. The
 * same write calls are repeated on a writer that throws, to check the context added to the error.
 */
#include "doctor/findings.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "doctor/report_writer.hpp"
#include "support/errors.hpp"

namespace kelvane::doctor {
namespace {

using testing::FailingWriter;
using testing::StringWriter;

TEST(DoctorVerdict, HardFixesOutweighRecoverableOnes) {
  struct Case {
    std::uint64_t recoverable;
    std::uint64_t hard;
    DoctorVerdict verdict;
    std::string_view text;
    // Degraded and broken share status 1, so the status alone does not tell them apart; the text
    // does.
    int status;
  };
  const Case cases[] = {
      {0, 0, DoctorVerdict::Ready, "ready", 0},
      {1, 0, DoctorVerdict::Degraded, "degraded but recoverable", 1},
      {3, 0, DoctorVerdict::Degraded, "degraded but recoverable", 1},
      {0, 1, DoctorVerdict::Broken, "broken", 1},
      {2, 1, DoctorVerdict::Broken, "broken", 1},
      // Counts never wrap back to "nothing found".
      {UINT64_MAX, 0, DoctorVerdict::Degraded, "degraded but recoverable", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.recoverable) + " recoverable, " + std::to_string(c.hard) + " hard");
    // One hard fix is enough for broken: 2 recoverable and 1 hard give broken, while 3 recoverable
    // and 0 hard stay degraded.
    const DoctorVerdict verdict = verdict_of(DoctorCounters{.recoverable = c.recoverable, .hard = c.hard});
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(verdict_text(verdict), c.text);
    EXPECT_EQ(exit_status(verdict), c.status);
  }
}

TEST(DoctorFindings, EachKindHasItsPrefixCounterAndWriteContext) {
  struct Case {
    const char* name;
    // The lambdas give the four functions one signature. `ok` and `warn` take no counters, so
    // those rows expect both counts to stay 0.
    std::function<void(Writer&, DoctorCounters&)> write;
    const char* line;
    // Expected counts after one call on fresh counters, recoverable first and hard second.
    DoctorCounters after;
    const char* failure_context;
  };
  const Case cases[] = {
      {"ok",
       [](Writer& w, DoctorCounters&) { ok(w, "fine"); },
       "[ok] fine\n",
       {0, 0},
       "write doctor ok line"},
      {"warn",
       [](Writer& w, DoctorCounters&) { warn(w, "hm"); },
       "[warn] hm\n",
       {0, 0},
       "write doctor warning line"},
      {"recoverable",
       [](Writer& w, DoctorCounters& c) { fix_recoverable(w, c, "later"); },
       "[fix] later\n",
       {1, 0},
       "write doctor fix line"},
      {"hard",
       [](Writer& w, DoctorCounters& c) { fix_hard(w, c, "now"); },
       "[fix] now\n",
       {0, 1},
       "write doctor fix line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out;
    DoctorCounters counters;
    c.write(out, counters);
    EXPECT_EQ(out.text_, c.line);
    EXPECT_EQ(counters.recoverable, c.after.recoverable);
    EXPECT_EQ(counters.hard, c.after.hard);

    // The second call gets its own counters, whose values are not checked: what a failed write
    // does to the counts is left open here.
    FailingWriter failing;
    DoctorCounters ignored;
    const Error error = kelvane::testing::error_of([&] { c.write(failing, ignored); });
    EXPECT_EQ(error.full_text(), std::string(c.failure_context) + ": disk full");
  }
}

TEST(DoctorFindings, ResolvedSettingsShowTheirSourceAndHideSecrets) {
  struct Case {
    const char* name;
    // An empty optional means the setting was given nowhere, which is reported as a hard fix. A
    // value of one blank is still a given value.
    std::optional<ResolvedSetting> setting;
    ShowValue show;
    const char* line;
    std::uint64_t hard;
  };
  const Case cases[] = {
      {"shown", ResolvedSetting{"m1", config::SettingSource::ConfigFile}, ShowValue::Yes,
       "[ok] Model resolved to 'm1' from config file\n", 0},
      {"hidden", ResolvedSetting{"sk-secret", config::SettingSource::CommandLine}, ShowValue::Hide,
       "[ok] Model configured from CLI or environment\n", 0},
      {"blank still counts as given", ResolvedSetting{" ", config::SettingSource::CommandLine},
       ShowValue::Hide, "[ok] Model configured from CLI or environment\n", 0},
      {"missing", std::nullopt, ShowValue::Yes,
       "[fix] Model is missing. Provide it via CLI flags, environment variables, or kelvane config init\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out;
    DoctorCounters counters;
    // With `ShowValue::Hide` the line names the source but not the value, so "sk-secret" must not
    // appear in the output.
    report_resolved_string(out, counters, "Model", c.setting, c.show);
    EXPECT_EQ(out.text_, c.line);
    EXPECT_EQ(counters.hard, c.hard);
  }
}

TEST(DoctorFindings, TheCommandLineBeatsTheFileAndNothingIsTrimmed) {
  const std::optional<std::string> none;
  // The first argument is the command line's value, the second the config file's.
  EXPECT_EQ(resolve_setting(none, none), std::nullopt);
  const auto from_file = resolve_setting(none, std::string("f"));
  // ASSERT leaves the test here, so an empty result is not dereferenced below.
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->source, config::SettingSource::ConfigFile);
  // Both sources are set, so this shows which one wins; the blanks around "c" must survive.
  const auto from_cli = resolve_setting(std::string(" c "), std::string("f"));
  ASSERT_TRUE(from_cli);
  EXPECT_EQ(from_cli->value, " c ");
  EXPECT_EQ(from_cli->source, config::SettingSource::CommandLine);
}

}  // namespace
}  // namespace kelvane::doctor
