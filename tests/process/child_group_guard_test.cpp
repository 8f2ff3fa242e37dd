#include "process/child_group_guard.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "process/process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::process {
namespace {

/// True once `pid` has ended: gone, or a zombie that its adopter has not
/// reaped yet.
bool guarded_process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'Z';
}

/// In a process of its own: optionally starts the guard, then runs a shell
/// whose background child sleeps and writes its id to `pid_file`; the
/// process then waits for the run to end, which it never does by itself.
pid_t start_runner(const std::filesystem::path& pid_file, bool guarded) {
  const pid_t runner = ::fork();
  if (runner == 0) {
    try {
      if (guarded) guard_child_groups();
      (void)run(
          {.program = "/bin/sh", .args = {"-c", "sleep 300 & echo $! > '" + pid_file.string() + "'; wait"}});
    } catch (...) {
    }
    ::_exit(1);
  }
  return runner;
}

/// The process group of `pid`, from /proc; -1 when it cannot be read.
pid_t group_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream rest(line.substr(name_end + 2));
  std::string state;
  pid_t parent = -1;
  pid_t group = -1;
  rest >> state >> parent >> group;
  return group;
}

/// The guardian that `runner` started: its child named for the guard; -1
/// when there is none.
pid_t guardian_of(pid_t runner) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    if (first != "kelvane-child-guard" || name_end == std::string::npos) continue;
    std::istringstream rest(line.substr(name_end + 2));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    if (parent == runner) return std::stoi(name);
  }
  return -1;
}

/// How many bytes `pid` has read so far ("rchar" of /proc/PID/io).
std::size_t bytes_read_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::size_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

/// The sleeper's id once it is written; -1 when it never is.
pid_t sleeper_of(const std::filesystem::path& pid_file) {
  if (!testing::eventually([&] { return !testing::read_text(pid_file).empty(); })) return -1;
  return std::stoi(testing::read_text(pid_file));
}

TEST(ChildGroupGuard, TheGroupsOfRunningChildrenDieWithTheProcessEvenByKill) {
  const testing::TempDir dir;
  struct Case {
    const char* name;
    bool guarded;
    bool sleeper_survives;
  };
  for (const Case c : {Case{"unguarded", false, true}, Case{"guarded", true, false}}) {
    SCOPED_TRACE(c.name);
    const auto pid_file = dir.path() / (std::string(c.name) + ".pid");
    const pid_t runner = start_runner(pid_file, c.guarded);
    const pid_t sleeper = sleeper_of(pid_file);
    ASSERT_GT(sleeper, 0);
    ASSERT_FALSE(guarded_process_ended(sleeper));
    if (c.guarded) {
      // The shell can write the file before the runner has told the guardian
      // of its group: a window the guard does not cover. Killing the runner
      // waits until the guardian has read the line naming the group (its
      // first line, empty, and then this one).
      const pid_t guardian = guardian_of(runner);
      ASSERT_GT(guardian, 0);
      const std::size_t told = 1 + std::to_string(group_of(sleeper)).size() + 1;
      ASSERT_TRUE(testing::eventually([&] { return bytes_read_by(guardian) >= told; }));
    }

    ::kill(runner, SIGKILL);
    ::waitpid(runner, nullptr, 0);
    if (c.sleeper_survives) {
      // Killing the runner alone reaches no child of it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(guarded_process_ended(sleeper));
      ::kill(sleeper, SIGKILL);
    } else {
      EXPECT_TRUE(testing::eventually([&] { return guarded_process_ended(sleeper); }));
      if (!guarded_process_ended(sleeper)) ::kill(sleeper, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace kelvane::process
