// The tmux harness itself, on a plain shell program: what the interface
// tests rely on (typing, keys, the screen, resizing, the exit status).

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"

namespace kelvane::testing {
namespace {

TEST(TmuxHarness, TypesReadsResizesAndSeesTheExit) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  TmuxSession tmux("/bin/sh", {"-c", "read line; echo \"got:$line\"; stty size; read again; exit 3"}, {},
                   dir.path(), 60, 12);
  tmux.type("hello world");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_screen("got:hello world")) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for_screen("12 60")) << tmux.screen();
  tmux.resize(40, 8);
  tmux.keys({"Enter"});
  EXPECT_EQ(tmux.wait_for_exit(), 3);
}

}  // namespace
}  // namespace kelvane::testing
