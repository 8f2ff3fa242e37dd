#pragma once
// Waiting in a test for what another thread or process brings about.

#include <chrono>
#include <thread>

namespace kelvane::testing {

/// Waits for `ready` to hold, looking every 20 ms; false once `limit` has
/// passed. The limit only keeps a fault from hanging the test run: a test
/// fails on a false result, never on how long the wait took.
template <class Pred>
bool eventually(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kelvane::testing
