#pragma once
// The doctor's report: one line per finding ("[ok] ", "[warn] ", "[fix] "),
// the two counts of fixes that decide the verdict, and the verdict itself.
// The lines go to any `Writer`, so the report can be read back in tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/runtime_config.hpp"

namespace kelvane::doctor {

/// Where a report goes. `write` writes all of `text` or throws an `Error`.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view text) = 0;
};

/// The fixes one run found; both start at 0.
struct DoctorCounters {
  std::uint64_t recoverable = 0;
  std::uint64_t hard = 0;
};

enum class DoctorVerdict { Broken, Degraded, Ready };

/// Broken with any hard fix, else degraded with any recoverable one, else ready.
DoctorVerdict verdict_of(const DoctorCounters& counters);
/// "broken", "degraded but recoverable" or "ready".
std::string_view verdict_text(DoctorVerdict verdict);
/// 0 for ready, 1 otherwise.
int exit_status(DoctorVerdict verdict);

/// "[ok] {text}\n"; a failed write: context "write doctor ok line".
void ok(Writer& writer, std::string_view text);
/// "[warn] {text}\n"; a failed write: context "write doctor warning line".
void warn(Writer& writer, std::string_view text);
/// Counts one recoverable fix, then writes "[fix] {text}\n"; a failed
/// write: context "write doctor fix line".
void fix_recoverable(Writer& writer, DoctorCounters& counters, std::string_view text);
/// As `fix_recoverable`, counting a hard fix.
void fix_hard(Writer& writer, DoctorCounters& counters, std::string_view text);

/// A setting's value and where it came from.
struct ResolvedSetting {
  std::string value;
  config::SettingSource source = config::SettingSource::BuiltIn;
};

/// The command line's value, else the file's, each taken as written.
std::optional<ResolvedSetting> resolve_setting(const std::optional<std::string>& command_line,
                                               const std::optional<std::string>& file);

enum class ShowValue { Yes, Hide };

/// One required text setting: an ok line with its value (or, hidden, only
/// its source), or a hard fix when it is missing.
void report_resolved_string(Writer& writer, DoctorCounters& counters, std::string_view label,
                            const std::optional<ResolvedSetting>& setting, ShowValue show);

}  // namespace kelvane::doctor
