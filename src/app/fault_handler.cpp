/*
 * Leaves a marker file when the process dies of a fault, so that a later call of take_panic_marker
 * can tell. An uncaught exception goes through on_terminate and record_fault, which may allocate
 * and log; a fatal signal goes through on_fatal_signal, which uses only buffers prepared
 * beforehand. Both share g_fault_recorded, so that the signal path adds no second marker.
 * install_fault_handler has to run before a fault for either path to be in place.
 */
#include "app/fault_handler.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "config/app_paths.hpp"
#include "error/error.hpp"
#include "error/panic.hpp"
#include "fs/atomic_file.hpp"
#include "fs/output_file.hpp"
#include "fs/signal_safe_write.hpp"
#include "log/best_effort.hpp"
#include "log/log.hpp"
#include "process/process_signals.hpp"
#include "term/emergency_restore.hpp"

namespace kelvane::app {
namespace {

constexpr std::string_view kUnknownLocation = "unknown:0";

// Set once a fault has been recorded, so the abort that follows a recorded
// fault does not overwrite its marker with a plain "SIGABRT".
std::atomic<bool> g_fault_recorded{false};

// Paths for the signal handler, computed before anything can fault: a
// signal handler may not allocate or read the environment.
constexpr std::size_t kPathCapacity = 4096;
// Filled by install_fault_handler and only read by the signal handler. An empty g_marker_file
// means that no marker can be written.
char g_marker_dir[kPathCapacity] = {};
char g_marker_file[kPathCapacity] = {};
char g_marker_temp[kPathCapacity] = {};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the origin to 0000-03-01, so that years start in March and a leap day comes last;
  // 146097 is the number of days in 400 years. For day 0, era is 4, yoe 369 and doy 306, which
  // gives mp 10, so January 1 of 1969 + 1 = 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

char* put_digits(char* p, std::uint64_t value, int width) {
  // Fills from the right, so 7 in width 2 becomes "07"; digits beyond the width are dropped.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

std::size_t append(char* out, std::size_t at, std::size_t cap, std::string_view text) {
  // Cuts the text to the room left: at 510 of 512, only 2 bytes of a longer text are copied. `at`
  // must not exceed `cap`, or the unsigned subtraction wraps around. No terminating null is added.
  const std::size_t n = text.size() < cap - at ? text.size() : cap - at;
  std::memcpy(out + at, text.data(), n);
  return at + n;
}

// Writes the marker from a signal handler: temporary file, then rename, so
// a reader never sees half a marker.
void write_marker_signal_safe(const char* message) {
  if (g_marker_file[0] == '\0') return;
  char text[512];
  std::size_t n = append(text, 0, sizeof text, message);
  n = append(text, n, sizeof text, "\n");
  n = append(text, n, sizeof text, kUnknownLocation);
  n = append(text, n, sizeof text, "\n");
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char when[40];
  // At most 35 characters are produced (19 for date and time, 10 for the fraction, 6 for the
  // offset), so 40 are enough.
  const std::size_t when_len = format_utc_time(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec), when);
  n = append(text, n, sizeof text, std::string_view(when, when_len));

  fs::write_file_signal_safe(g_marker_dir, g_marker_temp, g_marker_file, text, n);
}

void on_fatal_signal(int sig) {
  // A full-screen view may hold the terminal: give it back before dying.
  term::restore_terminal_now();
  // The exchange lets only the first fault write: after record_fault, or on a second signal, the
  // flag is already set and the marker stays as it is.
  if (!g_fault_recorded.exchange(true)) write_marker_signal_safe(process::fatal_signal_description(sig));
}

[[noreturn]] void on_terminate() {
  term::restore_terminal_now();  // before the log line, so it lands on the normal screen
  // std::terminate can also be called with no exception active; the pointer is then null and the
  // report says "unknown panic".
  record_fault(describe_fault(std::current_exception()), cli::process_environment());
  std::abort();
}

void copy_path(char (&dst)[kPathCapacity], const std::filesystem::path& p) {
  const std::string& s = p.native();
  // The terminating null needs a place too, so 4095 bytes is the longest path that fits. A longer
  // one becomes empty, as a cut path would name a different file.
  if (s.size() >= kPathCapacity) {
    dst[0] = '\0';
    return;
  }
  std::memcpy(dst, s.c_str(), s.size() + 1);
}

}  // namespace

FaultReport describe_fault(std::exception_ptr fault) {
  FaultReport report{"unknown panic", std::string(kUnknownLocation)};
  if (!fault) return report;
  try {
    // Rethrowing is the way to learn the type behind the pointer. Only a Panic carries a location;
    // the other kinds keep "unknown:0".
    std::rethrow_exception(fault);
  } catch (const Panic& p) {
    report.message = p.message();
    report.location = std::string(p.location().file_name()) + ":" + std::to_string(p.location().line());
  } catch (const Error& e) {
    report.message = e.full_text();
  } catch (const std::exception& e) {
    report.message = e.what();
  } catch (const std::string& s) {
    report.message = s;
  } catch (const char* s) {
    if (s != nullptr) report.message = s;
  } catch (...) {
    // Something thrown that says nothing of itself: the report keeps
    // "unknown panic".
  }
  return report;
}

std::optional<std::filesystem::path> state_dir_from(const cli::EnvLookup& env) {
  return config::state_base_dir(env("XDG_STATE_HOME"), env("HOME"));
}

std::optional<std::filesystem::path> panic_marker_path(const cli::EnvLookup& env) {
  auto dir = state_dir_from(env);
  if (!dir) return std::nullopt;
  return *dir / "kelvane" / "last-panic";
}

std::string panic_marker_text(const FaultReport& fault, time::Timestamp at) {
  return fault.message + "\n" + fault.location + "\n" + time::format_rfc3339(at, time::UtcMark::PlusZero);
}

void record_fault(const FaultReport& fault, const cli::EnvLookup& env) noexcept {
  g_fault_recorded.store(true);
  try {
    KLOG_EVENT(log::Level::Error, "kelvane", "thread panicked", {"message", fault.message},
               {"location", fault.location});
  } catch (...) {
    // The log is the one place a failure here could be told: with it
    // failing, the marker below is the fault's only record.
  }
  // A separate try block, so that a failing log does not cost the marker. Nothing may escape,
  // since an exception leaving a noexcept function calls std::terminate again.
  try {
    const auto marker = panic_marker_path(env);
    if (!marker) return;
    fs::create_private_directories(marker->parent_path());
    fs::atomic_write_bytes(*marker, panic_marker_text(fault, time::now_utc()));
  } catch (...) {
    log::best_effort_failed("kelvane", "write panic marker");
  }
}

bool take_panic_marker(const cli::EnvLookup& env) {
  const auto marker = panic_marker_path(env);
  if (!marker) return false;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as a
  // marker.
  if (!std::filesystem::exists(std::filesystem::symlink_status(*marker, ec))) return false;
  std::filesystem::remove(*marker, ec);
  return true;
}

bool last_panic_marker_exists() { return take_panic_marker(cli::process_environment()); }

void install_fault_handler() {
  if (auto marker = panic_marker_path(cli::process_environment())) {
    copy_path(g_marker_dir, marker->parent_path());
    copy_path(g_marker_file, *marker);
    copy_path(g_marker_temp, marker->parent_path() / ".last-panic.tmp");
    // The signal handler tests only the file path, so clearing it switches the marker off when one
    // of the other two did not fit.
    if (g_marker_dir[0] == '\0' || g_marker_temp[0] == '\0') g_marker_file[0] = '\0';
  }
  // Both hooks are set only after the paths are in place, so neither can run with half-filled
  // buffers.
  std::set_terminate(on_terminate);

  process::install_fatal_signal_hook(on_fatal_signal);
}

std::size_t format_utc_time(std::int64_t unix_seconds, std::uint32_t nanos, char* out) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a correction: -1 gives day 0 and
  // remainder -1, which become day -1 and 86399, that is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  char* p = out;
  p = put_digits(p, static_cast<std::uint64_t>(year < 0 ? 0 : year % 10000), 4);
  *p++ = '-';
  p = put_digits(p, month, 2);
  *p++ = '-';
  p = put_digits(p, day, 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<std::uint64_t>(rem / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(rem / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(rem % 60), 2);
  if (nanos != 0) {
    *p++ = '.';
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 120000000 gives ".120", 1500000
    // gives ".001500" and 1500 gives ".000001500".
    if (nanos % 1000000 == 0) {
      p = put_digits(p, nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
      p = put_digits(p, nanos / 1000, 6);
    } else {
      p = put_digits(p, nanos, 9);
    }
  }
  std::memcpy(p, "+00:00", 6);
  p += 6;
  // The length is the only mark of the end, as no terminating null is written.
  return static_cast<std::size_t>(p - out);
}

}  // namespace kelvane::app
