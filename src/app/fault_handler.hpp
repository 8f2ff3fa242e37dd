#pragma once
// Internal faults and the crash marker they leave behind.
//
// A fault is an exception nobody caught (a `Panic`, or anything thrown past
// the top of a thread) or a fatal signal (a crash, an abort). The handler
// installed at start-up logs the fault and writes the marker file
// `<state dir>/kelvane/last-panic`, then lets the process end abnormally.
// The marker is three lines without a final line feed: the fault's message,
// its source location ("file:line") and the time in UTC as RFC 3339 with
// "+00:00". The next interactive start that finds an unclosed session reads
// and deletes it.
//
// The state directory is `config::state_base_dir` of $XDG_STATE_HOME and
// $HOME ($XDG_STATE_HOME when set, valid UTF-8 and not empty, else
// $HOME/.local/state when HOME is); otherwise there is none and no marker
// is written. Every failure of the marker handling is ignored.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/parser.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {

/// Message and location of a fault.
struct FaultReport {
  std::string message;
  std::string location;
};

/// Describes the exception `fault`: its text when it carries text (a
/// `Panic`, an `Error`, a std::exception, a thrown string), else
/// "unknown panic"; the location of a `Panic`, else "unknown:0".
FaultReport describe_fault(std::exception_ptr fault);

std::optional<std::filesystem::path> state_dir_from(const cli::EnvLookup& env);
/// The marker's path, when there is a state directory.
std::optional<std::filesystem::path> panic_marker_path(const cli::EnvLookup& env);

/// The marker's three lines joined by line feeds.
std::string panic_marker_text(const FaultReport& fault, time::Timestamp at);

/// Logs the fault ("thread panicked" at error level) and writes its marker
/// under the state directory that `env` names. Never throws.
void record_fault(const FaultReport& fault, const cli::EnvLookup& env) noexcept;

/// Deletes the marker and answers whether there was one (false without a
/// state directory or when it cannot be examined).
bool take_panic_marker(const cli::EnvLookup& env);
/// `take_panic_marker` over this process's environment.
bool last_panic_marker_exists();

/// Installs the terminate handler and the fatal-signal handlers for the
/// life of the process. Call once, before anything can fault.
void install_fault_handler();

/// RFC 3339 text of a UTC time with "+00:00", written into `out` without
/// allocating (usable inside a signal handler): the fraction is left out
/// when zero, else 3, 6 or 9 digits. Returns the length (at most 35).
std::size_t format_utc_time(std::int64_t unix_seconds, std::uint32_t nanos, char* out);

}  // namespace kelvane::app
