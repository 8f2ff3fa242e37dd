/*
 * Writes the doctor's findings as one prefixed line each and turns the counts of what needs fixing
 * into a verdict and an exit status. The fix functions raise a counter and then write; ok and warn
 * only write, so they never affect the verdict. Settings are resolved here too, each keeping its
 * source so that its finding can name it.
 */
#include "doctor/findings.hpp"

#include <string>

#include "error/error.hpp"

namespace kelvane::doctor {
namespace {

void write_finding_line(Writer& writer, std::string_view context, std::string_view prefix,
                        std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  with_context(context, [&] { writer.write(line); });
}

}  // namespace

// One hard finding outweighs any number of recoverable ones: hard 1 with recoverable 3 gives
// Broken, hard 0 with recoverable 3 gives Degraded.
DoctorVerdict verdict_of(const DoctorCounters& counters) {
  if (counters.hard != 0) return DoctorVerdict::Broken;
  if (counters.recoverable != 0) return DoctorVerdict::Degraded;
  return DoctorVerdict::Ready;
}

std::string_view verdict_text(DoctorVerdict verdict) {
  switch (verdict) {
    case DoctorVerdict::Broken:
      return "broken";
    case DoctorVerdict::Degraded:
      return "degraded but recoverable";
    case DoctorVerdict::Ready:
      return "ready";
  }
  return "broken";
}

// Degraded exits with 1 just like Broken, so a script can tell them apart only by the verdict
// line.
int exit_status(DoctorVerdict verdict) { return verdict == DoctorVerdict::Ready ? 0 : 1; }

void ok(Writer& writer, std::string_view text) {
  write_finding_line(writer, "write doctor ok line", "[ok] ", text);
}

void warn(Writer& writer, std::string_view text) {
  write_finding_line(writer, "write doctor warning line", "[warn] ", text);
}

void fix_recoverable(Writer& writer, DoctorCounters& counters, std::string_view text) {
  ++counters.recoverable;
  write_finding_line(writer, "write doctor fix line", "[fix] ", text);
}

void fix_hard(Writer& writer, DoctorCounters& counters, std::string_view text) {
  ++counters.hard;
  write_finding_line(writer, "write doctor fix line", "[fix] ", text);
}

// Tests whether a value is present, not whether it has text: an empty string from the command line
// still wins over the file.
std::optional<ResolvedSetting> resolve_setting(const std::optional<std::string>& command_line,
                                               const std::optional<std::string>& file) {
  if (command_line) return ResolvedSetting{*command_line, config::SettingSource::CommandLine};
  if (file) return ResolvedSetting{*file, config::SettingSource::ConfigFile};
  return std::nullopt;
}

void report_resolved_string(Writer& writer, DoctorCounters& counters, std::string_view label,
                            const std::optional<ResolvedSetting>& setting, ShowValue show) {
  const std::string name(label);
  if (!setting) {
    fix_hard(writer, counters,
             name + " is missing. Provide it via CLI flags, environment variables, or kelvane config init");
    return;
  }
  const std::string source(config::source_label(setting->source));
  // Hide keeps the value itself out of the report, as the run asks for the API key.
  if (show == ShowValue::Hide) {
    ok(writer, name + " configured from " + source);
  } else {
    ok(writer, name + " resolved to '" + setting->value + "' from " + source);
  }
}

}  // namespace kelvane::doctor
