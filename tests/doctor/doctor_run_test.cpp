/*
 * Runs the doctor report against a writer that throws at one chosen line, and checks which error
 * comes out. `FailingOnLine` keeps the text it accepted, so a test can also see what the report
 * had printed by then. A second test pins the sentence that lists the other runnable models.
 */
#include <gtest/gtest.h>

#include "doctor/doctor.hpp"
#include "doctor/report_writer.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::doctor {
namespace {

/// Fails the write of the line that holds `marker`, after writing the others.
struct FailingOnLine final : Writer {
  explicit FailingOnLine(std::string m) : marker(std::move(m)) {}
  void write(std::string_view text) override {
    // The throw comes before the append, so `written` never holds the refused line.
    if (text.find(marker) != std::string_view::npos) throw Error("broken pipe");
    written.append(text);
  }
  std::string marker;
  std::string written;
};

TEST(DoctorRun, AFailedWriteEndsTheRunWithItsLinesContext) {
  kelvane::testing::TempDir home;
  const config::AppPaths paths = config::app_paths_from({.home = home.path().string()});
  struct Case {
    const char* marker;
    const char* context;
  };
  const Case cases[] = {
      {"[warn] config file", "write doctor warning line"},
      {"[fix] API key", "write doctor fix line"},
      {"[ok] Theme", "write doctor ok line"},
      // A failed report of a good check is not mistaken for a failed check.
      {"[ok] session directory", "write doctor ok line"},
      {"Doctor verdict", "write doctor verdict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    FailingOnLine writer(c.marker);
    const Error error = kelvane::testing::error_of([&] { run(writer, {}, {}, paths, {}); });
    // The cause follows the context after a colon, as in `write doctor fix line: broken pipe`.
    EXPECT_EQ(error.full_text(), std::string(c.context) + ": broken pipe");
    // If a write error were caught and taken for a failed directory check, it would show up here
    // as a fix line.
    EXPECT_EQ(writer.written.find("[fix] session directory"), std::string::npos) << writer.written;
  }
}

TEST(DoctorRun, AlternativesLeaveOutTheModelItself) {
  model_catalog::CatalogSummary summary;
  summary.runnable_model_ids = {"a", "b", "c"};
  EXPECT_EQ(runnable_model_alternatives_message(summary, "b"), "Runnable alternatives right now: a, c.");
  EXPECT_EQ(runnable_model_alternatives_message(summary, "z"), "Runnable alternatives right now: a, b, c.");
  // Leaving out "b" now empties the list, which selects the other sentence.
  summary.runnable_model_ids = {"b"};
  EXPECT_EQ(runnable_model_alternatives_message(summary, "b"),
            "No runnable alternatives are currently advertised. Run `kelvane doctor` again after capacity "
            "returns.");
}

}  // namespace
}  // namespace kelvane::doctor
