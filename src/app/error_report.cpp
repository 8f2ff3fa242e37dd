/*
 * Turns the error that ended a command into text for the user. report_error calls
 * format_error_report, which looks for a friendly message first, then for a missing setting, and
 * otherwise prints the whole chain. Formatting and writing are kept apart, so that a failure while
 * formatting still leaves a short text to write.
 */
#include "app/error_report.hpp"

#include "app/output.hpp"
#include "config/runtime_config.hpp"
#include "fs/standard_fds.hpp"
#include "log/best_effort.hpp"
#include "term/line_input.hpp"
#include "text/control_characters.hpp"

namespace kelvane::app {
namespace {

// Picks the text by the setting's name: "model" and "api_key" have their own steps, and any other
// name gets the general text at the end. The base URL appears only in the "api_key" text.
std::string missing_setting_guidance(const config::MissingSettingError& missing,
                                     std::string_view default_api_base_url) {
  const std::string path = missing.config_path.string();
  if (missing.field == "model") {
    return "Kelvane could not determine which model to use.\n"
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
           "Config file: " +
           path + "\n";
  }
  if (missing.field == "api_key") {
    return "Kelvane needs an API key before it can start.\n"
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
           "  Kelvane already defaults to " +
           std::string(default_api_base_url) +
           "\n"
           "  Legacy KELVANE_API_KEY is still accepted.\n"
           "  Config file: " +
           path + "\n";
  }
  return "Kelvane is missing the required setting '" + missing.field +
         "'.\n"
         "\n"
         "Config file: " +
         path +
         "\n"
         "Run `kelvane status` for a quick check or `kelvane doctor` for full diagnostics.\n";
}

}  // namespace

std::string format_error_report(const Error& error, std::string_view default_api_base_url) {
  // Tested first, so a friendly message wins even when the chain also holds a missing setting; the
  // rest of the chain is then not shown.
  if (const auto* friendly = error.find<FriendlyMessageError>()) return friendly->message + "\n";
  if (const auto* missing = error.find<config::MissingSettingError>()) {
    return missing_setting_guidance(*missing, default_api_base_url);
  }
  const auto& chain = error.chain();
  // Expects at least one message in the chain. With "a" caused by "b" the report ends in "Details:
  // a" and "Caused by: b", each on its own line.
  std::string out = "Kelvane failed.\n\nDetails: " + chain.front() + "\n";
  for (std::size_t i = 1; i < chain.size(); ++i) out += "Caused by: " + chain[i] + "\n";
  return out;
}

void report_error(const Error& error) {
  // Declared outside the try block so that the one write at the end serves both the full report
  // and the fallback.
  std::string text;
  try {
    text = format_error_report(error, config::default_api_base_url());
    // The messages name things from outside (ids, targets, paths, service
    // answers); the program's own texts hold no control characters but
    // line feeds, so on a terminal the whole report can be shown through
    // the replacement.
    if (term::is_terminal(fs::kStandardError)) text = text::replace_control_characters(text);
  } catch (...) {
    log::best_effort_failed("kelvane::app", "format error report");
    // Out of memory while formatting: say at least that something failed.
    text = "Kelvane failed.\n";
  }
  write_stderr(text);
}

}  // namespace kelvane::app
