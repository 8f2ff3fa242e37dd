// A file tool stopped while it reads a huge file ends soon: it looks for a
// stop between two blocks instead of reading to the end. The file is sparse
// (8 GiB that take no disk); the stop is requested once the reading is seen
// under way, and what the process read in all tells how far the call went
// on, so the test waits on no clock.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "error/error.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "tools/executor_workspace.hpp"
#include "tools/file/file_tools.hpp"
#include "tools/search/search_tools.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::error_of;
using kelvane::testing::write_text;

constexpr std::uint64_t kHugeBytes = std::uint64_t{8} << 30;

// How far this process has read into `path` through some descriptor of it.
std::uint64_t read_position(const stdfs::path& path) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  std::uint64_t position = 0;
  while (const dirent* entry = ::readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path.string()) continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    std::string key;
    std::uint64_t value = 0;
    while (info >> key >> value) {
      if (key == "pos:") position = std::max(position, value);
    }
  }
  ::closedir(fds);
  return position;
}

// The bytes this process has read so far, by every read call of every
// thread.
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

using StoppedTool = kelvane::testing::ExecutorWorkspace;

TEST_F(StoppedTool, AStopEndsAReadBetweenTwoBlocks) {
  const stdfs::path huge = root / "big" / "huge.txt";
  write_text(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kHugeBytes)), 0);
  write_text(root / "big" / "small.txt", "needle\n");
  const ToolExecutor executor{config::RuntimeConfig{}};

  const std::pair<const char*, std::function<ToolRunResult(std::stop_token)>> calls[] = {
      {"read_file",
       [&](std::stop_token stop) {
         return read_file(executor.config(), root, R"({"path":"big/huge.txt"})", stop);
       }},
      {"search",
       [&](std::stop_token stop) {
         return search(executor.config(), root, R"({"pattern":"needle","path":"big"})", stop);
       }},
  };
  for (const auto& entry : calls) {
    const auto& tool = entry.first;
    SCOPED_TRACE(tool);
    std::stop_source stop;
    std::uint64_t seen_at = 0;
    // Bounded: gives up watching after a minute and stops the call anyway.
    std::jthread watcher([&] {
      for (int i = 0; i < 60000 && seen_at == 0; ++i) {
        seen_at = read_position(huge);
        if (seen_at == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      stop.request_stop();
    });
    const std::uint64_t read_before = bytes_read_by_process();
    const Error e = error_of([&] { entry.second(stop.get_token()); });
    const std::uint64_t read_in_call = bytes_read_by_process() - read_before;
    watcher.join();
    EXPECT_EQ(std::string(e.what()), "tool call cancelled");
    EXPECT_GT(seen_at, 0u);
    // Read on for a few blocks at most after the stop, far from the end.
    EXPECT_LT(read_in_call, kHugeBytes / 8);
  }
}

}  // namespace
}  // namespace kelvane::tools
