#pragma once
// The process-wide structured log: events with a level, a module target
// ("kelvane::client"), a message and named fields, filtered by target
// directives (see filter.hpp) and written one line per event, either to
// standard output ("  INFO kelvane::client: message key=value", no time, in
// colour only when standard output is a terminal and NO_COLOR is not set) or
// appended to a file while the full-screen interface owns the terminal (the
// same line after an RFC 3339 time, never coloured).
//
// Before `init_stdout` or `init_file` nothing is logged. Every function here
// is thread-safe; re-initialising while other threads log is safe too (the
// previous sink stays valid until the process ends).
//
// Never pass secrets (API keys, request headers) as message or field.
//
//   KLOG_DEBUG("kelvane::client", "rate limiter delay wait_ms={}", wait.count());
//   KLOG_EVENT(log::Level::Warn, "kelvane::session", "failed to register remote session; continuing
//   local-only",
//              {"error", e.what()});

#include <fmt/core.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/filter.hpp"

namespace kelvane::log {

/// The environment variable holding the filter directives.
inline constexpr const char* kFilterEnvVar = "KELVANE_LOG";
/// The filter used when that variable is unset or not valid UTF-8: the
/// program's own targets from information on, everything else from warnings.
inline constexpr std::string_view kDefaultFilter = "kelvane=info,warn";

enum class Color { Never, Always };

/// The filter text from `KELVANE_LOG` (even when empty), else the default.
std::string filter_text_from_env();

/// `Color::Never` when NO_COLOR is set to a non-empty value.
Color color_from_env();

/// The colour of lines written to `fd`: `Color::Always` only when `fd` is a
/// terminal and `color_from_env` allows it, so that a log sent to a pipe or
/// a file holds no escape sequences.
Color color_for(int fd);

/// `color_for` standard output, the stream of `init_stdout`.
Color stdout_color();

/// One named value of an event. Text is kept as given; numbers, booleans and
/// anything else fmt can format are formatted.
struct Field {
  template <class T>
  Field(std::string_view field_name, const T& v) : name(field_name) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      value = std::string(std::string_view(v));
      is_text = true;
    } else {
      value = fmt::format("{}", v);
    }
  }

  std::string_view name;
  std::string value;
  bool is_text = false;
};

/// Logs to standard output from now on.
void init_stdout(const Filter& filter, Color color);

/// Appends to `path` from now on, creating it and its directory when
/// missing. Throws `Error` ("open log file <path>") when it cannot be opened.
void init_file(const std::filesystem::path& path, const Filter& filter);

/// True when an event at `level` with `target` would be written. Cheap: a
/// level comparison first, then a scan of the few directives.
bool enabled(std::string_view target, Level level);

/// Writes one event if `enabled(target, level)`.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

/// The line of one event as written to standard output (without line end).
/// Text field values with blanks, quotes, "=" or control characters are
/// written quoted with escapes, so that one event stays one line.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, Color color);

}  // namespace kelvane::log

/// Logs a message formatted with fmt (format string checked at compile time);
/// the arguments are evaluated only when the event passes the filter.
#define KLOG(level, target, ...)                                            \
  do {                                                                      \
    if (::kelvane::log::enabled((target), (level))) {                       \
      ::kelvane::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                       \
  } while (false)

#define KLOG_TRACE(target, ...) KLOG(::kelvane::log::Level::Trace, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::kelvane::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::kelvane::log::Level::Info, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::kelvane::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_ERROR(target, ...) KLOG(::kelvane::log::Level::Error, target, __VA_ARGS__)

/// Logs a fixed message with fields given as {"name", value} pairs; the
/// fields are built only when the event passes the filter.
#define KLOG_EVENT(level, target, message, ...)                           \
  do {                                                                    \
    if (::kelvane::log::enabled((target), (level))) {                     \
      ::kelvane::log::write((level), (target), (message), {__VA_ARGS__}); \
    }                                                                     \
  } while (false)
