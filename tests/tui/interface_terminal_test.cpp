// The built program's full-screen interface on a terminal of its own: the
// terminal is given back whichever way it ends, and the session is left
// closed or for the next start to repair.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "session/store/session_store.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/kelvane_home.hpp"
#include "support/stand_in.hpp"
#include "support/terminal_process.hpp"
#include "term/tty_backend.hpp"

namespace kelvane::tui {
namespace {

namespace hosted = kelvane::testing::hosted;
using namespace std::chrono_literals;

class InterfaceOnATerminal : public ::testing::Test {
 protected:
  InterfaceOnATerminal() { hosted::serve_catalogue(svc_); }

  std::vector<std::string> args() const { return {"--api-base-url", svc_.base_url(), "--api-key", "k1"}; }
  testing::EnvMap env() const { return testing::home_environment(home_.path()); }

  /// Whether the terminal was taken over and, after that, given back.
  static bool given_back(const std::string& output) {
    const std::size_t taken = output.find(term::kTakeOverSequence);
    return taken != std::string::npos && output.find(term::kRestoreSequence, taken) != std::string::npos;
  }

  std::vector<session::SessionMetadata> sessions() const {
    return session::SessionStore(home_.paths().sessions_dir).list_sessions();
  }

  testing::KelvaneHome home_;
  testing::StandIn svc_;
};

TEST_F(InterfaceOnATerminal, CtrlQGivesTheTerminalBackAndClosesTheSession) {
  testing::TerminalProcess run(KELVANE_BINARY, args(), env(), home_.path());
  ASSERT_TRUE(run.wait_for(term::kTakeOverSequence));
  run.type("\x11");
  const testing::BinaryResult result = run.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(given_back(run.output()));
  const std::vector<session::SessionMetadata> listed = sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().close_reason, "quit");
  EXPECT_TRUE(std::filesystem::exists(home_.data_dir() / "kelvane.log"));
}

TEST_F(InterfaceOnATerminal, SigtermGivesTheTerminalBackAndLeavesTheSessionToBeRepaired) {
  testing::TerminalProcess run(KELVANE_BINARY, args(), env(), home_.path());
  ASSERT_TRUE(run.wait_for(term::kTakeOverSequence));
  run.signal(SIGTERM);
  const testing::BinaryResult result = run.finish();
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_TRUE(given_back(run.output()));
  const std::vector<session::SessionMetadata> listed = sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed.front().close_reason);
  // The next start finds it as a session that did not close cleanly.
  const session::SessionStore store(home_.paths().sessions_dir);
  EXPECT_NO_THROW(store.load(listed.front().id));
}

}  // namespace
}  // namespace kelvane::tui
