/*
 * Checks that best_effort swallows whatever a step throws, returns false for a failure and true
 * for success, and logs failures at debug level only. Each check reads back the log file that
 * init_file set up.
 */
#include "log/best_effort.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "error/error.hpp"
#include "log/log.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::log {
namespace {

// A tolerated failure is quiet at the default level and names its step and
// its whole cause at debug level, whatever was thrown.
TEST(BestEffort, AFailureIsLoggedWithItsCauseAtDebugLevelOnly) {
  testing::TempDir dir;
  const auto path = dir.path() / "kelvane.log";
  init_file(path, Filter::parse("kelvane=info"));
  EXPECT_FALSE(best_effort("kelvane::test", "quiet step", [] { throw Error("hidden cause"); }));
  EXPECT_EQ(testing::read_text(path), "");

  // The same path is opened again with a lower threshold, so the remaining failures must appear in
  // the file.
  init_file(path, Filter::parse("kelvane=debug"));
  struct Case {
    const char* step;
    void (*fail)();
    const char* cause;
  };
  const Case cases[] = {
      {"remove lock", [] { throw std::move(Error("No such file or directory").context("remove /x.lock")); },
       "remove /x.lock: No such file or directory"},
      {"parse marker", [] { throw std::runtime_error("bad marker"); }, "bad marker"},
      {"odd throw", [] { throw 7; }, "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_FALSE(best_effort("kelvane::test", c.step, c.fail));
    // Read straight after the call, so the line must be in the file once best_effort returns.
    const std::string logged = testing::read_text(path);
    EXPECT_NE(
        logged.find(std::string("DEBUG kelvane::test: best-effort step failed step=\"") + c.step + "\""),
        std::string::npos)
        << logged;
    EXPECT_NE(logged.find(c.cause), std::string::npos) << logged;
  }
  EXPECT_TRUE(best_effort("kelvane::test", "fine step", [] {}));
  EXPECT_EQ(testing::read_text(path).find("fine step"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::log
