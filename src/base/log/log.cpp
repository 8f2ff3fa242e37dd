/*
 * Builds the text of log events and hands it to one process-wide spdlog logger. The init functions
 * wrap filter, logger and layout choices in a `Sink` and publish it through an atomic pointer.
 * `enabled` and `write` load that pointer without a lock, and a null pointer means nothing is
 * logged. `write` asks the sink's own filter, lets `format_line` lay out the event, and uses
 * spdlog for output alone.
 */
#include "log/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "error/error.hpp"
#include "log/fmt_format.hpp"
#include "text/debug_escape.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Not changed after `install` publishes it, so threads can read the filter and flags without a
// lock.
struct Sink {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  Color color = Color::Never;
  bool with_time = false;
};

// The sink in use. Replaced sinks are kept to the end of the process, so a
// thread that has just loaded the old pointer can still write through it.
std::atomic<const Sink*> g_sink{nullptr};
// Guards the list of kept sinks only; threads that log never take it.
std::mutex g_retired_mutex;
std::vector<std::unique_ptr<const Sink>>& retired() {
  static auto* sinks = new std::vector<std::unique_ptr<const Sink>>();  // never destroyed: see above
  return *sinks;
}

// Ownership goes to the retired list before the pointer is published, so a failing `push_back`
// leaves the previous sink in use. The warnings come last because `write` loads `g_sink`: they go
// to the new sink and must pass its filter.
void install(std::unique_ptr<const Sink> sink) {
  const Sink* raw = sink.get();
  {
    std::lock_guard lock(g_retired_mutex);
    retired().push_back(std::move(sink));
  }
  g_sink.store(raw, std::memory_order_release);
  for (const auto& directive : raw->filter.invalid()) {
    write(Level::Warn, "kelvane::log", "ignoring invalid log directive", {{"directive", directive}});
  }
}

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink) {
  // Not registered with spdlog's global registry: we own the only reference.
  auto logger = std::make_shared<spdlog::logger>("kelvane", std::move(sink));
  // `format_line` and `write` already produce the whole line, so spdlog adds nothing of its own.
  logger->set_pattern("%v");
  // The sink's `Filter` has decided by then; a higher level here would drop events a second time.
  logger->set_level(spdlog::level::trace);
  // Flushes after every event, so a line does not wait in a stdio buffer.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// Each name is five characters wide, padded on the left, so that targets line up.
std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      break;
  }
  return "  OFF";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
    case Level::Off:
      break;
  }
  return "";
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (const char c : value) {
    // Where `char` is signed, UTF-8 bytes would be negative and pass the `< 0x20` test; as
    // unsigned they are 0x80 and up and need no quotes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '"' || c == '\\' || c == '=') return true;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  text::append_debug_escaped(out, value);
  out += '"';
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

}  // namespace

std::string filter_text_from_env() {
  const char* value = std::getenv(kFilterEnvVar);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::string(kDefaultFilter);
  return value;
}

Color color_from_env() {
  const char* value = std::getenv("NO_COLOR");
  // Does not look at the output itself; `color_for` adds the terminal test.
  return value != nullptr && *value != '\0' ? Color::Never : Color::Always;
}

Color color_for(int fd) { return ::isatty(fd) == 1 ? color_from_env() : Color::Never; }

Color stdout_color() { return color_for(STDOUT_FILENO); }

void init_stdout(const Filter& filter, Color color) {
  install(std::make_unique<const Sink>(
      Sink{filter, make_logger(std::make_shared<spdlog::sinks::stdout_sink_mt>()), color, false}));
}

void init_file(const std::filesystem::path& path, const Filter& filter) {
  std::shared_ptr<spdlog::logger> logger;
  try {
    // `false` means do not truncate, so earlier lines in the file are kept. An open that fails
    // throws before `install`, which leaves the current sink in place.
    logger = make_logger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false));
  } catch (const std::exception& e) {
    throw Error(e.what()).context("open log file " + path.string());
  }
  install(std::make_unique<const Sink>(Sink{filter, std::move(logger), Color::Never, true}));
}

bool enabled(std::string_view target, Level level) {
  // Pairs with the release store in `install`, so the sink's contents are visible along with its
  // pointer.
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->filter.enabled(target, level);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  // Tested again even after `KLOG`, since `write` can be called directly and the sink may have
  // been replaced in between.
  if (sink == nullptr || !sink->filter.enabled(target, level)) return;
  std::string line;
  if (sink->with_time) {
    line = time::format_rfc3339(time::now_utc());
    line += ' ';
  }
  line += format_line(level, target, message, fields, sink->color);
  try {
    // The line is passed as an argument, so braces in a message are not read as format fields.
    sink->logger->log(to_spdlog(level), "{}", line);
  } catch (...) {
    // A log line that cannot be written is dropped; logging never fails a step.
  }
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, Color color) {
  const bool colored = color == Color::Always;
  std::string out;
  if (colored) {
    fmt::format_to(std::back_inserter(out), "{}{}{} {}{}:{} ", level_color(level), padded_level(level),
                   kReset, kDim, target, kReset);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {}: ", padded_level(level), target);
  }
  out += message;
  for (const Field& field : fields) {
    out += ' ';
    if (colored) {
      fmt::format_to(std::back_inserter(out), "{}{}{}{}={}", kItalic, field.name, kReset, kDim, kReset);
    } else {
      fmt::format_to(std::back_inserter(out), "{}=", field.name);
    }
    // Only text is quoted: an empty string gives `name=""`, while the number 3 gives `name=3`.
    if (field.is_text && needs_quotes(field.value)) {
      append_quoted(out, field.value);
    } else {
      out += field.value;
    }
  }
  return out;
}

}  // namespace kelvane::log
