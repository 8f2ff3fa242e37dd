#include "process/termination_listener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "task/wait.hpp"

namespace kelvane::process {
namespace {

using namespace std::chrono_literals;

TEST(TerminationListenerTest, TheFirstSignalStopsTheTokenAndIsNamed) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TerminationListener termination;
    EXPECT_EQ(termination.signal(), 0);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    // The sleep ends early only because the signal stopped the token.
    EXPECT_TRUE(task::sleep_for(30s, termination.token()));
    EXPECT_EQ(termination.signal(), sig);
  }
}

}  // namespace
}  // namespace kelvane::process
