#include "log/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "error/error.hpp"
#include "text/debug_escape.hpp"
#include "text/unicode.hpp"
#include "time/timestamp.hpp"

namespace kelvane::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Where lines go: a stream written one whole line at a time under a lock,
// and flushed after each, so that lines of many threads never interleave and
// a line is out before the step that logged it goes on.
struct Stream {
  std::FILE* file = nullptr;
  std::mutex* mutex = nullptr;

  void write_line(const std::string& line) const {
    std::lock_guard lock(*mutex);
    // A line that cannot be written is dropped; logging never fails a step.
    if (std::fwrite(line.data(), 1, line.size(), file) == line.size()) std::fflush(file);
  }
};

// Standard output's lock, shared by every sink that writes to it.
std::mutex g_stdout_mutex;

struct Sink {
  Filter filter;
  Stream stream;
  Color color = Color::Never;
  bool with_time = false;
  // The lock of a file of the sink's own.
  std::unique_ptr<std::mutex> own_mutex;
};

// The sink in use. Replaced sinks are kept to the end of the process, so a
// thread that has just loaded the old pointer can still write through it
// (their files stay open for the same reason).
std::atomic<const Sink*> g_sink{nullptr};
std::mutex g_retired_mutex;
std::vector<std::unique_ptr<const Sink>>& retired() {
  static auto* sinks = new std::vector<std::unique_ptr<const Sink>>();  // never destroyed: see above
  return *sinks;
}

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

// Creates the directories leading to `dir`, each as `mkdir -m 755` would;
// one that cannot be made shows when the file is opened.
void create_directories_for(const std::string& dir) {
  struct stat info {};
  if (dir.empty() || ::stat(dir.c_str(), &info) == 0) return;
  std::size_t from = 0;
  do {
    std::size_t sep = dir.find('/', from);
    if (sep == std::string::npos) sep = dir.size();
    const std::string part = dir.substr(0, sep);
    if (!part.empty() && ::stat(part.c_str(), &info) != 0 && ::mkdir(part.c_str(), 0755) != 0) return;
    from = sep + 1;
  } while (from < dir.size());
}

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

}  // namespace

std::string filter_text_from_env() {
  const char* value = std::getenv(kFilterEnvVar);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::string(kDefaultFilter);
  return value;
}

Color color_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0' ? Color::Never : Color::Always;
}

Color color_for(int fd) { return ::isatty(fd) == 1 ? color_from_env() : Color::Never; }

Color stdout_color() { return color_for(STDOUT_FILENO); }

void init_stdout(const Filter& filter, Color color) {
  install(std::make_unique<const Sink>(Sink{filter, Stream{stdout, &g_stdout_mutex}, color, false, nullptr}));
}

void init_file(const std::filesystem::path& path, const Filter& filter) {
  const std::string name = path.string();
  const std::size_t sep = name.rfind('/');
  if (sep != std::string::npos) create_directories_for(name.substr(0, sep));
  std::FILE* file = std::fopen(name.c_str(), "ab");
  if (file == nullptr) {
    throw os_error("Failed opening file " + name + " for writing", errno).context("open log file " + name);
  }
  auto mutex = std::make_unique<std::mutex>();
  Stream stream{file, mutex.get()};
  install(std::make_unique<const Sink>(Sink{filter, stream, Color::Never, true, std::move(mutex)}));
}

bool enabled(std::string_view target, Level level) {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->filter.enabled(target, level);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->filter.enabled(target, level)) return;
  std::string line;
  if (sink->with_time) {
    line = time::format_rfc3339(time::now_utc());
    line += ' ';
  }
  line += format_line(level, target, message, fields, sink->color);
  line += '\n';
  sink->stream.write_line(line);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, Color color) {
  const bool colored = color == Color::Always;
  std::string out;
  if (colored) {
    out += level_color(level);
    out += padded_level(level);
    out += kReset;
    out += ' ';
    out += kDim;
    out += target;
    out += ':';
    out += kReset;
    out += ' ';
  } else {
    out += padded_level(level);
    out += ' ';
    out += target;
    out += ": ";
  }
  out += message;
  for (const Field& field : fields) {
    out += ' ';
    if (colored) {
      out += kItalic;
      out += field.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += field.name;
      out += '=';
    }
    if (field.is_text && needs_quotes(field.value)) {
      append_quoted(out, field.value);
    } else {
      out += field.value;
    }
  }
  return out;
}

}  // namespace kelvane::log
