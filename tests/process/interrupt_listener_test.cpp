#include "process/interrupt_listener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "task/wait.hpp"

namespace kelvane::process {
namespace {

using namespace std::chrono_literals;

TEST(InterruptListenerTest, CtrlCStopsTheTokenAndIsCaughtForTheRestOfTheProcess) {
  {
    InterruptListener interrupts;
    EXPECT_FALSE(interrupts.interrupted());
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    // The sleep ends early only because the interrupt stopped the token.
    EXPECT_TRUE(task::sleep_for(30s, interrupts.token()));
    // A second one while the first is handled must not end the process.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  }
  // No listener now, yet the process still lives through an interrupt; and
  // the next listener does not count what came before it.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  InterruptListener later;
  EXPECT_FALSE(task::sleep_for(50ms, later.token()));
  EXPECT_FALSE(later.interrupted());
}

TEST(InterruptListenerTest, TerminationAndHangUpStopTheTokenAndTellWhichSignalCame) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    InterruptListener interrupts;
    EXPECT_EQ(interrupts.signal(), 0);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(task::sleep_for(30s, interrupts.token()));
    EXPECT_EQ(interrupts.signal(), sig);
    // A later request does not change which one stopped it.
    ASSERT_EQ(::kill(::getpid(), sig == SIGINT ? SIGTERM : SIGINT), 0);
    EXPECT_EQ(interrupts.signal(), sig);
  }
}

TEST(InterruptListenerTest, AListenerThatCaughtNothingGivesTheSignalsBackTheirEarlierActions) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  { const InterruptListener interrupts; }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGHUP, &before, &after), 0);
  // As before the listener: a later screen or command of this process
  // meets SIGHUP as it would have without it.
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace kelvane::process
