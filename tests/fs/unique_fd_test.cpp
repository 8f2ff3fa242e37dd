/*
 * Checks that UniqueFd::close returns 0 or an error number, and leaves the object empty.
 */
#include "fs/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::fs {
namespace {

TEST(UniqueFdClose, ClosesOnceAndReportsTheError) {
  kelvane::testing::TempDir temp;
  kelvane::testing::write_text(temp.path() / "f", "f");
  UniqueFd fd(::open((temp.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  // With no descriptor held, the error is the return value, not an exception.
  EXPECT_EQ(UniqueFd(-1).close(), EBADF);
}

}  // namespace
}  // namespace kelvane::fs
