// The built program's full-screen interface on a terminal of its own: the
// terminal is given back whichever way it ends, and the session is closed
// (as quit, or as interrupted by a signal) or, after a fault, left for the
// next start to repair.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "session/store/session_store.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/kelvane_home.hpp"
#include "support/sanitizers.hpp"
#include "support/stand_in.hpp"
#include "support/terminal_process.hpp"
#include "term/tty_backend.hpp"

namespace kelvane::tui {
namespace {

namespace hosted = kelvane::testing::hosted;

class InterfaceOnATerminal : public ::testing::Test {
 protected:
  InterfaceOnATerminal() { hosted::serve_catalogue(svc_); }

  /// `kelvane` with `words` (none: no command), in `home`, against the
  /// stand-in.
  testing::TerminalProcess start(const testing::KelvaneHome& home,
                                 std::vector<std::string> words = {}) const {
    std::vector<std::string> args{"--api-base-url", svc_.base_url(), "--api-key", "k1"};
    args.insert(args.end(), words.begin(), words.end());
    return testing::TerminalProcess(KELVANE_BINARY, args, testing::home_environment(home.path()),
                                    home.path());
  }

  /// Whether the terminal was taken over and, after that, given back.
  static bool given_back(const std::string& output) {
    const std::size_t taken = output.find(term::kTakeOverSequence);
    return taken != std::string::npos && output.find(term::kRestoreSequence, taken) != std::string::npos;
  }

  static std::vector<session::SessionMetadata> sessions(const testing::KelvaneHome& home) {
    return session::SessionStore(home.paths().sessions_dir).list_sessions();
  }

  testing::StandIn svc_;
};

TEST_F(InterfaceOnATerminal, CtrlQGivesTheTerminalBackAndClosesTheSession) {
  const testing::KelvaneHome home;
  testing::TerminalProcess run = start(home);
  ASSERT_TRUE(run.wait_for(term::kTakeOverSequence));
  run.type("\x11");
  const testing::BinaryResult result = run.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(given_back(run.output()));
  const std::vector<session::SessionMetadata> listed = sessions(home);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().close_reason, "quit");
  // The log went to the state directory, not beside the state database.
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".local" / "state" / "kelvane" / "kelvane.log"));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "kelvane.log"));
}

TEST_F(InterfaceOnATerminal, SessionAndResumeOpenTheNamedSession) {
  struct Case {
    const char* name;
    std::vector<std::string> words;  // the id follows
  };
  const Case cases[] = {{"--session", {"--session"}}, {"resume", {"resume"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::KelvaneHome home;
    const session::SessionStore store(home.paths().sessions_dir);
    const std::string id = store.create_session({.cwd = home.path(), .model = "m1"}).snapshot().id;
    std::vector<std::string> words = c.words;
    words.push_back(id);
    testing::TerminalProcess run = start(home, words);
    ASSERT_TRUE(run.wait_for(term::kTakeOverSequence));
    run.type("\x11");
    const testing::BinaryResult result = run.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::vector<session::SessionMetadata> listed = sessions(home);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().id, id);
    EXPECT_EQ(listed.front().close_reason, "quit");
  }
}

TEST_F(InterfaceOnATerminal, TerminationOrAHangUpGivesTheTerminalBackAndClosesTheSessionAsInterrupted) {
  struct Case {
    const char* name;
    int signal;
    int exit_code;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::KelvaneHome home;
    testing::TerminalProcess run = start(home);
    ASSERT_TRUE(run.wait_for(term::kTakeOverSequence));
    run.signal(c.signal);
    const testing::BinaryResult result = run.finish();
    // Ended by itself, as a shell reports a command that the signal ended.
    EXPECT_EQ(result.signal, std::nullopt);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_TRUE(given_back(run.output()));
    const std::vector<session::SessionMetadata> listed = sessions(home);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().close_reason, "interrupted");
    EXPECT_FALSE(std::filesystem::exists(home.paths().sessions_dir / listed.front().id / ".session.lock"));
  }
}

TEST_F(InterfaceOnATerminal, AFaultGivesTheTerminalBackAndLeavesTheSessionToBeRepaired) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {{"SIGSEGV", SIGSEGV}, {"SIGABRT", SIGABRT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::KelvaneHome home;
    testing::TerminalProcess run = start(home);
    ASSERT_TRUE(run.wait_for(term::kTakeOverSequence));
    run.signal(c.signal);
    const testing::BinaryResult result = run.finish();
#ifdef KELVANE_UNDER_ASAN
    // The address sanitizer takes SIGSEGV for itself, reports it and aborts.
    if (c.signal == SIGSEGV) {
      EXPECT_TRUE(result.signal == SIGSEGV || result.signal == SIGABRT);
    } else {
      EXPECT_EQ(result.signal, c.signal);
    }
#else
    EXPECT_EQ(result.signal, c.signal);
#endif
    EXPECT_TRUE(given_back(run.output()));
    // Left open: the next start offers it as a session that did not close
    // cleanly, and it can be read.
    const std::vector<session::SessionMetadata> listed = sessions(home);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed.front().close_reason);
    EXPECT_NO_THROW((void)session::SessionStore(home.paths().sessions_dir).load(listed.front().id));
  }
}

}  // namespace
}  // namespace kelvane::tui
