#pragma once
// A fresh state database in a temporary directory, with helpers to look at
// or damage its rows directly.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"
#include "state/local_state.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::state {

class StateTest : public ::testing::Test {
 protected:
  StateTest() : state_(LocalState::open(dir_.path() / "data" / "state.sqlite")) {}

  /// Runs fixed SQL on a connection of its own.
  void exec(std::string_view sql) { state_.connect().execute_batch(sql); }

  /// The single integer `sql` answers.
  std::int64_t count(std::string_view sql) {
    auto conn = state_.connect();
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.step());
    return stmt.column_int64(0);
  }

  /// The single text `sql` answers.
  std::string text(std::string_view sql) {
    auto conn = state_.connect();
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.step());
    return stmt.column_text(0);
  }

  testing::TempDir dir_;
  LocalState state_;
};

/// The message chain of the error `f` throws, outermost first, joined by ": ".
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.full_text();
  }
  return "<no error>";
}

}  // namespace kelvane::state
