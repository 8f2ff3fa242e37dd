/*
 * Pins the exact text of log lines and the choices of filter and colour that come from the
 * environment. The formatting test calls format_line directly; the sink tests first install a
 * filter and a destination with init_file or init_stdout, then log through the macros and read the
 * result back. The macros take no logger, so a test has to do its own init before it logs.
 * Environment cases set a variable and query the deciding function, without writing a log line.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "support/pipe.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::log {
namespace {

// A file that cannot be opened gives an empty list, so callers assert the number of lines before
// they index into it.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The part of a file line after its time.
std::string without_time(const std::string& line) {
  // Cuts at the first space only. INFO and WARN are padded to five characters, so "TIMEZ  INFO x"
  // becomes " INFO x", with the padding kept for the comparison.
  const auto space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

TEST(FormatLine, WritesLevelTargetMessageAndFields) {
  struct Case {
    const char* name;
    Level level;
    std::string line;
    std::string expected;
  };
  // The lines are formatted while the table is built. Plain values such as 3, false and abc stay
  // bare; an empty value or one with spaces, quotes or control characters is quoted and escaped.
  // The NUL case passes the length 4, since the string would otherwise end at the NUL after "a".
  // In the coloured case the level, target, field name and equals sign carry escapes, while
  // message and value stay plain.
  const Case cases[] = {
      {"plain", Level::Info, format_line(Level::Info, "kelvane::client", "request sent", {}, Color::Never),
       " INFO kelvane::client: request sent"},
      {"fields", Level::Warn,
       format_line(Level::Warn, "kelvane::session",
                   "failed to register remote session; continuing local-only",
                   {{"error", "read /x: boom"}, {"attempt", 3}, {"ok", false}, {"id", "abc"}}, Color::Never),
       " WARN kelvane::session: failed to register remote session; continuing local-only error=\"read /x: "
       "boom\" "
       "attempt=3 ok=false id=abc"},
      {"escaped text", Level::Debug,
       format_line(Level::Debug, "kelvane", "m", {{"text", std::string("a\"b\\c\nd\x01")}, {"empty", ""}},
                   Color::Never),
       "DEBUG kelvane: m text=\"a\\\"b\\\\c\\nd\\u{1}\" empty=\"\""},
      {"nul and delete", Level::Debug,
       format_line(Level::Debug, "kelvane", "m", {{"text", std::string("a\0b\x7f", 4)}}, Color::Never),
       "DEBUG kelvane: m text=\"a\\0b\\u{7f}\""},
      {"error level", Level::Error, format_line(Level::Error, "kelvane", "x", {}, Color::Never),
       "ERROR kelvane: x"},
      {"trace level", Level::Trace, format_line(Level::Trace, "kelvane", "x", {}, Color::Never),
       "TRACE kelvane: x"},
      {"colour", Level::Warn, format_line(Level::Warn, "kelvane", "x", {{"n", 1}}, Color::Always),
       "\x1b[33m WARN\x1b[0m \x1b[2mkelvane:\x1b[0m x \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
  }
}

TEST(LogFile, AppendsFilteredLinesWithTheirTime) {
  testing::TempDir dir;
  const auto path = dir.path() / "state" / "kelvane.log";
  std::filesystem::create_directories(path.parent_path());
  // This line has to survive init_file, which shows that the file is appended to and not
  // truncated. The temporary stream closes at the end of the statement, so the text is on disk
  // before the log opens.
  std::ofstream(path) << "earlier line\n";

  // Targets under kelvane pass from info up, all others from warn up. Of the four events below,
  // the debug one and hyper's info one are dropped, which leaves two new lines after the earlier
  // one.
  init_file(path, Filter::parse("kelvane=info,warn"));
  KLOG_INFO("kelvane::client", "rate limiter delay wait_ms={}", 250);
  KLOG_DEBUG("kelvane::client", "hidden {}", 1);
  KLOG_INFO("hyper", "hidden too");
  KLOG_EVENT(Level::Warn, "hyper", "connection reset", {"peer", "127.0.0.1:80"});

  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z .*)")))
      << lines[1];
  EXPECT_EQ(without_time(lines[1]), " INFO kelvane::client: rate limiter delay wait_ms=250");
  EXPECT_EQ(without_time(lines[2]), " WARN hyper: connection reset peer=127.0.0.1:80");
}

TEST(LogFile, CreatesTheDirectoryAndWarnsOfSkippedDirectives) {
  testing::TempDir dir;
  const auto path = dir.path() / "new" / "kelvane.log";
  // The bad directive is dropped and "info" stays in force, so the warning about it passes the
  // filter. Nothing is logged here by the test: the single line comes from init_file, which also
  // has to create the directory "new".
  init_file(path, Filter::parse("kelvane=loud,info"));
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(without_time(lines[0]),
            " WARN kelvane::log: ignoring invalid log directive directive=\"kelvane=loud\"");
}

TEST(LogFile, ReportsAFileThatCannotBeOpened) {
  testing::TempDir dir;
  try {
    // The path is the directory itself, which cannot be opened for writing whatever the user's
    // permissions.
    init_file(dir.path(), Filter::parse("info"));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The front of the chain is the step that failed, with its path; causes come after it.
    EXPECT_EQ(e.chain().front(), "open log file " + dir.path().string());
  }
}

TEST(Log, ArgumentsOfFilteredEventsAreNotEvaluated) {
  testing::TempDir dir;
  init_file(dir.path() / "kelvane.log", Filter::parse("kelvane=info"));
  // Counts how often the macro arguments run. It must stay 0 through both filtered events, then
  // reach 1, not 2, for the one that is written.
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  KLOG_DEBUG("kelvane::x", "{}", count());
  KLOG_EVENT(Level::Trace, "kelvane::x", "m", {"n", count()});
  EXPECT_EQ(evaluated, 0);
  KLOG_INFO("kelvane::x", "{}", count());
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(enabled("kelvane::x", Level::Info));
  // No directive covers "other" and there is no bare level, so even an error is off.
  EXPECT_FALSE(enabled("other", Level::Error));
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  testing::TempDir dir;
  const auto path = dir.path() / "kelvane.log";
  init_file(path, Filter::parse("info"));
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // The inner scope joins the threads when the vector is destroyed, so all 4 * 200 = 800 lines
    // are written before the file is read. The thread number is captured by value because the loop
    // goes on changing it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          KLOG_EVENT(Level::Info, "kelvane::t", "line", {"thread", t}, {"i", i});
      });
    }
  }
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Two spaces follow the time: the separator and the padding of INFO. Lines mixed together by
  // concurrent writes would fail this pattern or the count above.
  const std::regex whole(R"(\S+  INFO kelvane::t: line thread=\d i=\d+)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(LogStdout, WritesLinesWithoutTime) {
  ::testing::internal::CaptureStdout();
  init_stdout(Filter::parse("kelvane=info,warn"), Color::Never);
  KLOG_INFO("kelvane::app", "started");
  KLOG_INFO("other", "hidden");
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " INFO kelvane::app: started\n");
}

TEST(LogEnvironment, ReadsTheFilterAndNoColor) {
  struct FilterCase {
    std::optional<std::string> value;
    std::string_view text;
  };
  // Unset gives the default, but a set and empty variable is kept as an empty filter. The byte
  // 0xff never occurs in valid UTF-8, and that value falls back to the default as a whole.
  const FilterCase filter_cases[] = {
      {std::nullopt, "kelvane=info,warn"},
      {"kelvane=debug", "kelvane=debug"},
      {"", ""},
      {"kelvane=\xff", "kelvane=info,warn"},
  };
  for (const auto& c : filter_cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    kelvane::testing::ScopedEnv env(kFilterEnvVar, c.value);
    EXPECT_EQ(filter_text_from_env(), c.text);
  }

  struct ColorCase {
    std::optional<std::string> value;
    Color color;
  };
  // An empty NO_COLOR counts as not set.
  const ColorCase color_cases[] = {
      {std::nullopt, Color::Always},
      {"", Color::Always},
      {"1", Color::Never},
  };
  for (const auto& c : color_cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    kelvane::testing::ScopedEnv env("NO_COLOR", c.value);
    EXPECT_EQ(color_from_env(), c.color);
  }
}

TEST(LogEnvironment, ColoursOnlyATerminalAndOnlyWithoutNoColor) {
  int master = -1;
  int slave = -1;
  // A pseudo-terminal gives the test a real terminal descriptor even when it runs without one, as
  // in a build job.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const kelvane::testing::Pipe pipe;
  struct Case {
    const char* name;
    int fd;
    std::optional<std::string> no_color;
    Color color;
  };
  // Both conditions must hold: a pipe stays uncoloured whatever NO_COLOR says, and a terminal
  // loses colour only for a non-empty value.
  const Case cases[] = {
      {"terminal", slave, std::nullopt, Color::Always},
      {"terminal, empty NO_COLOR", slave, "", Color::Always},
      {"terminal, NO_COLOR=1", slave, "1", Color::Never},
      {"pipe", pipe.reader(), std::nullopt, Color::Never},
      {"pipe, empty NO_COLOR", pipe.reader(), "", Color::Never},
      {"pipe, NO_COLOR=1", pipe.reader(), "1", Color::Never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::ScopedEnv env("NO_COLOR", c.no_color);
    EXPECT_EQ(color_for(c.fd), c.color);
  }
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace kelvane::log
