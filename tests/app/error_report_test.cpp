/*
 * Pins the exact text that format_error_report produces from an Error, final line feed included.
 * Three outcomes are told apart: a plain error lists its chain of contexts, an error carrying a
 * friendly message prints that message alone, and a missing setting prints setup guidance. The
 * tests wrap errors of all three kinds in contexts, which may show up in the first kind only.
 */
#include "app/error_report.hpp"

#include <gtest/gtest.h>

#include "config/runtime_config.hpp"

namespace kelvane::app {
namespace {

// Passed to every report, but among the expected texts it appears just in the guidance for a
// missing API key.
constexpr std::string_view kBase = "https://api.example.test";

TEST(ErrorReportTest, GenericReportListsTheChainOutermostFirst) {
  Error wrapped("connection refused");
  // Contexts are added from the inside out, so the last one added, "resolve runtime", becomes the
  // Details line and the original error ends the chain.
  wrapped.context("fetch catalog").context("resolve runtime");
  EXPECT_EQ(format_error_report(wrapped, kBase),
            "Kelvane failed.\n\nDetails: resolve runtime\nCaused by: fetch catalog\nCaused by: connection "
            "refused\n");
  // Without contexts the message itself is the Details line and no "Caused by" follows.
  EXPECT_EQ(format_error_report(Error("boom"), kBase), "Kelvane failed.\n\nDetails: boom\n");
}

TEST(ErrorReportTest, FriendlyMessageIsPrintedAloneEvenUnderContexts) {
  // The same text is given as the error's message and as its friendly message, and must be printed
  // once, with a line feed added.
  Error e("full guidance\nsecond line", FriendlyMessageError("full guidance\nsecond line"));
  e.context("select model before writing config").context("outer");
  EXPECT_EQ(format_error_report(e, kBase), "full guidance\nsecond line\n");
}

TEST(ErrorReportTest, MissingSettingsPrintTheirGuidance) {
  struct Case {
    const char* field;
    const char* expected;
  };
  // "model" and "api_key" have their own instructions; "shell" stands for a setting without any,
  // which gets a general text built around its name.
  const Case cases[] = {
      {"model",
       "Kelvane could not determine which model to use.\n"
       "\n"
       "Quick setup:\n"
       "  1. Inspect the available model ids:\n"
       "     kelvane models --api-key YOUR_API_KEY\n"
       "  2. Save one for future runs:\n"
       "     kelvane config init --api-key YOUR_API_KEY --model <real-model-id>\n"
       "  3. Quick readiness check:\n"
       "     kelvane status\n"
       "  4. Full diagnostics:\n"
       "     kelvane doctor\n"
       "\n"
       "Config file: /h/.config/kelvane/config.toml\n"},
      {"api_key",
       "Kelvane needs an API key before it can start.\n"
       "\n"
       "Quick setup:\n"
       "  1. One-off run:\n"
       "     KELVANET_API_KEY=YOUR_API_KEY kelvane\n"
       "  2. Save it for future runs:\n"
       "     kelvane config init --api-key YOUR_API_KEY\n"
       "  3. Quick readiness check:\n"
       "     kelvane status\n"
       "  4. Full diagnostics:\n"
       "     kelvane doctor\n"
       "\n"
       "Notes:\n"
       "  Kelvane already defaults to https://api.example.test\n"
       "  Legacy KELVANE_API_KEY is still accepted.\n"
       "  Config file: /h/.config/kelvane/config.toml\n"},
      {"shell",
       "Kelvane is missing the required setting 'shell'.\n"
       "\n"
       "Config file: /h/.config/kelvane/config.toml\n"
       "Run `kelvane status` for a quick check or `kelvane doctor` for full diagnostics.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Error e = config::missing_value_error(c.field, "/h/.config/kelvane/config.toml");
    // This context must not appear in the report, nor keep the missing setting beneath it from
    // being recognised.
    e.context("resolve runtime");
    EXPECT_EQ(format_error_report(e, kBase), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::app
