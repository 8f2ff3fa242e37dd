// End to end: the built `kelvane` in a real terminal (tmux) stopped from
// outside. A closed terminal (SIGHUP) or SIGTERM in the middle of a tool's
// command stops the command, records the interruption and closes the
// session; a stop from job control gives the shell its terminal, and `fg`
// brings the interface back whole and usable.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/processes.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace kelvane::app {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::TmuxSession;
using E = session::SessionEvent;

constexpr std::string_view kStoppedTurnChat = "/v1/chat/completions";

// Whether process `pid` still runs (a zombie has ended).
bool process_runs(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class InterfaceSignalsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    std::filesystem::create_directories(workspace());
    hosted::serve_catalogue(svc_);
    hosted::serve_remote_sessions(svc_);
  }

  std::filesystem::path workspace() const { return home_.path() / "work"; }
  std::filesystem::path sessions_dir() const {
    return home_.path() / ".local" / "share" / "kelvane" / "sessions";
  }

  testing::EnvMap env() const {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = svc_.base_url();
    env["KELVANE_API_KEY"] = "k1";
    return env;
  }

  /// The one session on disk, once there is one.
  std::optional<session::SessionMetadata> only_session() const {
    if (!std::filesystem::exists(sessions_dir())) return std::nullopt;
    const auto sessions = session::SessionStore(sessions_dir()).list_sessions();
    if (sessions.size() != 1) return std::nullopt;
    return sessions.front();
  }
  std::filesystem::path lock_file() const {
    const auto session = only_session();
    return session ? sessions_dir() / session->id / ".session.lock" : std::filesystem::path();
  }
  /// The interface's process id, from the mark it holds on its session.
  std::optional<int> interface_pid() const {
    std::optional<int> pid;
    testing::eventually([&] {
      std::ifstream lock(lock_file());
      int read = 0;
      if (!(lock >> read)) return false;
      pid = read;
      return true;
    });
    return pid;
  }
  std::vector<E> events() const {
    const auto session = only_session();
    return session ? session::SessionStore(sessions_dir()).load(session->id).events : std::vector<E>{};
  }

  enum class Stop { ClosePane, Sigterm };

  /// A turn whose tool runs a long command, stopped by `stop`: the command
  /// goes with the turn; the turn's interruption and the session's close
  /// are the last things in its log.
  void stop_mid_tool(Stop stop) {
    // On the command line of no other process, this test's other runs included.
    const std::string tool_sleep = "sleep " + testing::unique_sleep_seconds(311);
    svc_.on("POST", std::string(kStoppedTurnChat))
        .reply(hosted::calls("c1", "bash", R"({"command":"echo started; )" + tool_sleep + R"("})"))
        .reply(hosted::answer("not reached"));
    TmuxSession tui(KELVANE_BINARY, {}, env(), workspace(), 120, 40);
    ASSERT_TRUE(tui.wait_for_screen("Composer")) << tui.screen();
    tui.type("wait a while");
    tui.keys({"Enter"});
    ASSERT_TRUE(testing::eventually([&] { return testing::processes_running(tool_sleep) > 0; }))
        << tui.screen();
    const std::optional<int> pid = interface_pid();
    ASSERT_TRUE(pid);

    if (stop == Stop::ClosePane) {
      tui.kill_pane();
    } else {
      ASSERT_EQ(::kill(*pid, SIGTERM), 0);
      EXPECT_EQ(tui.wait_for_exit(), 143);
    }
    ASSERT_TRUE(testing::eventually([&] { return !process_runs(*pid); }));

    EXPECT_TRUE(testing::eventually([&] { return testing::processes_running(tool_sleep) == 0; }));
    const std::vector<E> log = events();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].kind_name(), "turn_interrupted");
    const auto* closed = std::get_if<E::SessionClosed>(&log.back().value);
    ASSERT_NE(closed, nullptr) << log.back().kind_name();
    EXPECT_EQ(closed->reason, "interrupted");
    EXPECT_EQ(only_session()->close_reason, "interrupted");
    EXPECT_FALSE(std::filesystem::exists(lock_file()));
  }

  testing::TempDir home_;
  testing::StandIn svc_;
};

TEST_F(InterfaceSignalsEndToEnd, AClosedTerminalMidToolStopsTheCommandAndClosesTheSession) {
  stop_mid_tool(Stop::ClosePane);
}

TEST_F(InterfaceSignalsEndToEnd, SigtermMidToolStopsTheCommandAndClosesTheSession) {
  stop_mid_tool(Stop::Sigterm);
}

TEST_F(InterfaceSignalsEndToEnd, AStopFromJobControlGivesTheShellItsTerminalAndFgBringsTheInterfaceBack) {
  testing::EnvMap shell_env = env();
  shell_env["PS1"] = "shell> ";
  TmuxSession shell("/bin/bash", {"--norc", "--noprofile", "-i"}, shell_env, workspace(), 120, 40);
  ASSERT_TRUE(shell.wait_for_screen("shell>")) << shell.screen();
  shell.type(KELVANE_BINARY);
  shell.keys({"Enter"});
  ASSERT_TRUE(shell.wait_for_screen("Composer")) << shell.screen();
  const std::optional<int> pid = interface_pid();
  ASSERT_TRUE(pid);

  // Stopped from outside: the shell's own screen is back, with its report.
  ASSERT_EQ(::kill(*pid, SIGTSTP), 0);
  ASSERT_TRUE(shell.wait_for_screen("Stopped")) << shell.screen();
  EXPECT_TRUE(shell.wait_until_gone("Composer")) << shell.screen();

  // Continued: the whole frame again, raw keys reach the composer, and
  // Ctrl-Q (which flow control would take in a cooked terminal) quits.
  shell.type("fg");
  shell.keys({"Enter"});
  ASSERT_TRUE(shell.wait_for_screen("Composer")) << shell.screen();
  shell.type("typed after fg");
  ASSERT_TRUE(shell.wait_for_screen("typed after fg")) << shell.screen();
  shell.keys({"C-q"});
  ASSERT_TRUE(testing::eventually([&] { return !process_runs(*pid); })) << shell.screen();
  EXPECT_TRUE(shell.wait_for_screen("shell>")) << shell.screen();
  EXPECT_EQ(only_session()->close_reason, "quit");
}

}  // namespace
}  // namespace kelvane::app
