#include "app/fault_handler.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "error/error.hpp"
#include "error/panic.hpp"
#include "support/temp_dir.hpp"
#include "term/tty_backend.hpp"

namespace kelvane::app {
namespace {

using testing::TempDir;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StateDirTest, XdgStateHomeThenHomeThenNone) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> marker;
  };
  const Case cases[] = {
      {"xdg", {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/kelvane/last-panic"},
      {"empty xdg", {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/kelvane/last-panic"},
      {"no xdg", {{"HOME", "/h"}}, "/h/.local/state/kelvane/last-panic"},
      {"invalid xdg", {{"XDG_STATE_HOME", "/s\xff"}, {"HOME", "/h"}}, "/h/.local/state/kelvane/last-panic"},
      {"neither", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = panic_marker_path(cli::environment_from(c.env));
    if (c.marker) {
      ASSERT_TRUE(path);
      EXPECT_EQ(path->string(), *c.marker);
    } else {
      EXPECT_FALSE(path);
    }
  }
}

TEST(FaultTest, DescribesThePayloadAndWhereAPanicHappened) {
  EXPECT_EQ(describe_fault(std::make_exception_ptr(std::runtime_error("bad state"))).message, "bad state");
  EXPECT_EQ(describe_fault(std::make_exception_ptr(std::string("owned text"))).message, "owned text");
  EXPECT_EQ(describe_fault(std::make_exception_ptr("fixed text")).message, "fixed text");
  const FaultReport other = describe_fault(std::make_exception_ptr(42));
  EXPECT_EQ(other.message, "unknown panic");
  EXPECT_EQ(other.location, "unknown:0");
  EXPECT_EQ(describe_fault(nullptr).message, "unknown panic");

  std::exception_ptr caught;
  int line = 0;
  try {
    line = __LINE__ + 1;
    panic("invariant broken");
  } catch (...) {
    caught = std::current_exception();
  }
  const FaultReport report = describe_fault(caught);
  EXPECT_EQ(report.message, "invariant broken");
  EXPECT_EQ(report.location, std::string(__FILE__) + ":" + std::to_string(line));
}

TEST(FaultTest, PanicIsNotTurnedIntoAnOrdinaryError) {
  EXPECT_THROW(with_context("step", [] { panic("x"); }), Panic);
}

TEST(MarkerTest, ThreeLinesWithoutFinalLineFeed) {
  const time::Timestamp at{std::chrono::seconds(1700000000) + std::chrono::milliseconds(250)};
  EXPECT_EQ(panic_marker_text({"msg", "src/x.cpp:12"}, at),
            "msg\nsrc/x.cpp:12\n2023-11-14T22:13:20.250+00:00");
}

TEST(MarkerTest, SignalSafeTimeMatchesTheTimeModule) {
  const std::int64_t seconds[] = {0, 1700000000, 951782400 /* 2000-02-29 */, 4102444799, -1};
  const std::uint32_t nanos[] = {0, 250000000, 123456000, 1};
  for (auto s : seconds) {
    for (auto n : nanos) {
      char buf[40];
      const std::size_t len = format_utc_time(s, n, buf);
      const time::Timestamp t{std::chrono::seconds(s) + std::chrono::nanoseconds(n)};
      EXPECT_EQ(std::string(buf, len), time::format_rfc3339(t, time::UtcMark::PlusZero)) << s << " " << n;
    }
  }
}

TEST(MarkerTest, RecordedFaultIsReportedOnceByTheMarkerCheck) {
  TempDir home;
  const auto env = cli::environment_from({{"XDG_STATE_HOME", (home.path() / "state").string()}});
  record_fault({"it broke", "src/a.cpp:3"}, env);
  const auto marker = home.path() / "state" / "kelvane" / "last-panic";
  const std::string text = read_all(marker);
  EXPECT_EQ(text.rfind("it broke\nsrc/a.cpp:3\n", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("+00:00"));
  EXPECT_TRUE(take_panic_marker(env));
  EXPECT_FALSE(take_panic_marker(env));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(MarkerTest, WithoutStateDirectoryNothingIsWritten) {
  const auto env = cli::environment_from({});
  record_fault({"x", "y:1"}, env);
  EXPECT_FALSE(take_panic_marker(env));
}

// The installed handler runs in a child that dies; the parent checks what
// the child left behind.
TEST(FaultHandlerDeathTest, UncaughtPanicWritesTheMarker) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir state;
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  EXPECT_DEATH(
      {
        install_fault_handler();
        []() noexcept { panic("escaped the main task"); }();
      },
      "");
  ::unsetenv("XDG_STATE_HOME");
  const std::string text = read_all(state.path() / "kelvane" / "last-panic");
  EXPECT_EQ(text.rfind("escaped the main task\n" + std::string(__FILE__) + ":", 0), 0u) << text;
}

TEST(FaultHandlerDeathTest, FatalSignalWritesTheMarker) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir state;
  ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
  EXPECT_DEATH(
      {
        install_fault_handler();
        std::raise(SIGSEGV);
      },
      "");
  ::unsetenv("XDG_STATE_HOME");
  const std::string text = read_all(state.path() / "kelvane" / "last-panic");
  EXPECT_EQ(text.rfind("fatal signal SIGSEGV (invalid memory access)\nunknown:0\n", 0), 0u) << text;
}

// A fault while a full-screen view holds the terminal gives the terminal
// back (cooked mode, main screen, cursor shown) before the process dies.
TEST(FaultHandlerDeathTest, FaultGivesTheTerminalBack) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    void (*fault)();
  };
  const Case cases[] = {
      {"fatal signal", [] { std::raise(SIGSEGV); }},
      {"uncaught panic", [] { []() noexcept { panic("escaped the main task"); }(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios cooked{};
    ASSERT_EQ(::tcgetattr(slave, &cooked), 0);
    EXPECT_DEATH(
        {
          install_fault_handler();
          term::TerminalModeGuard guard(slave);
          c.fault();
        },
        "");
    ::unsetenv("XDG_STATE_HOME");
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, cooked.c_lflag);
    EXPECT_EQ(after.c_iflag, cooked.c_iflag);
    // A marker written behind what the dead child wrote reaches the master
    // after it, however the terminal hands the bytes over and however late.
    constexpr std::string_view kMarker = "<end of what was written>";
    ASSERT_EQ(::write(slave, kMarker.data(), kMarker.size()), static_cast<ssize_t>(kMarker.size()));
    std::string written;
    char buf[256];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!written.ends_with(kMarker) && std::chrono::steady_clock::now() < until) {
      pollfd in{master, POLLIN, 0};
      if (::poll(&in, 1, 100) <= 0) continue;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      written.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(written.ends_with(kMarker)) << written;
    written.resize(written.size() - kMarker.size());
    EXPECT_EQ(written, std::string(term::kTakeOverSequence) + std::string(term::kRestoreSequence));
    ::close(master);
    ::close(slave);
  }
}

}  // namespace
}  // namespace kelvane::app
