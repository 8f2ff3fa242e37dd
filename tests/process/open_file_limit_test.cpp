#include "process/open_file_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace kelvane::process {
namespace {

/// Puts the soft limit back as it was when the test began.
class SavedOpenFileLimit {
 public:
  SavedOpenFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SavedOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SavedOpenFileLimit(const SavedOpenFileLimit&) = delete;
  SavedOpenFileLimit& operator=(const SavedOpenFileLimit&) = delete;
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

TEST(OpenFileLimit, RaisingTakesTheSoftLimitUpToTheHardOne) {
  const SavedOpenFileLimit saved;
  // Lowered first, so that there is something to raise whatever the limits
  // of the machine running the test.
  rlimit lowered = saved.saved();
  lowered.rlim_cur = lowered.rlim_max == RLIM_INFINITY || lowered.rlim_max > 512 ? 512 : lowered.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(open_file_limit().soft, lowered.rlim_cur);

  const OpenFileLimit raised = raise_open_file_limit();
  EXPECT_EQ(raised.soft, raised.hard);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.saved().rlim_max);
  // Raising again changes nothing.
  EXPECT_EQ(raise_open_file_limit().soft, raised.soft);
}

}  // namespace
}  // namespace kelvane::process
