/*
 * Checks two local probes against real temporary directories: the lookup of a program by path or
 * through PATH, and the test that the session directory can be created and written. The lookup
 * tests change PATH and the current directory, which belong to the whole process, so they set them
 * for a limited time. The probe tests look at what is left on disk and at the error when creation
 * fails.
 */
#include "doctor/local_checks.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::doctor {
namespace {

namespace stdfs = std::filesystem;

TEST(FindProgram, PathsStandAloneAndBareNamesFollowPathInOrder) {
  kelvane::testing::TempDir dir;
  const stdfs::path first = dir.path() / "first";
  const stdfs::path second = dir.path() / "second";
  kelvane::testing::write_text(second / "tool", "");
  kelvane::testing::write_text(first / "both", "");
  kelvane::testing::write_text(second / "both", "");
  kelvane::testing::write_text(dir.path() / "sub" / "local", "");
  // The first entry does not exist, so the search has to pass over it and go on to the next ones.
  const std::string search = (dir.path() / "none").string() + ":" + first.string() + ":" + second.string();

  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> path_variable;
    // The full path expected, or nothing when the lookup should fail. "both" lies in two
    // directories, and the earlier PATH entry must win.
    std::optional<stdfs::path> found;
  };
  const Case cases[] = {
      {"absolute and present", (second / "tool").string(), search, second / "tool"},
      {"absolute and absent", (second / "gone").string(), search, std::nullopt},
      {"absolute ignores PATH", (second / "tool").string(), std::nullopt, second / "tool"},
      {"bare name, second directory", "tool", search, second / "tool"},
      {"bare name, first match wins", "both", search, first / "both"},
      {"bare name nowhere", "gone", search, std::nullopt},
      {"bare name without PATH", "tool", std::nullopt, std::nullopt},
      {"several components are a path of their own", "sub/local", search, std::nullopt},
      {"existence is enough, even for a directory", "first", dir.path().string(), dir.path() / "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional stands for an unset PATH. The guard lives for one round, so each case sets
    // its own value.
    kelvane::testing::ScopedEnv path("PATH", c.path_variable);
    EXPECT_EQ(find_program(c.program), c.found);
  }
}

TEST(FindProgram, RelativePathsResolveAgainstTheCurrentDirectory) {
  kelvane::testing::TempDir dir;
  kelvane::testing::write_text(dir.path() / "sub" / "local", "");
  const stdfs::path before = stdfs::current_path();
  // Relative programs are looked up from here, and the result keeps the spelling given, including
  // a leading `./`.
  stdfs::current_path(dir.path());
  kelvane::testing::ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(find_program("sub/local"), stdfs::path("sub/local"));
  EXPECT_EQ(find_program("./sub/local"), stdfs::path("./sub/local"));
  EXPECT_EQ(find_program("sub/gone"), std::nullopt);
  // Moves out before `dir` goes out of scope. The EXPECT checks above do not return early, so a
  // failed one still reaches this line.
  stdfs::current_path(before);
}

TEST(SessionDirProbe, CreatesTheDirectoryAndLeavesNothingBehind) {
  kelvane::testing::TempDir dir;
  const stdfs::path sessions = dir.path() / "data" / "kelvane" / "sessions";
  ensure_session_dir_writable(sessions);
  ASSERT_TRUE(stdfs::is_directory(sessions));
  // Whatever the probe writes to test the directory must be gone again.
  EXPECT_TRUE(stdfs::is_empty(sessions));
  // Again, now that it exists.
  ensure_session_dir_writable(sessions);
  EXPECT_TRUE(stdfs::is_empty(sessions));
}

TEST(SessionDirProbe, AFileInTheWayFailsTheCreateStep) {
  kelvane::testing::TempDir dir;
  kelvane::testing::write_text(dir.path() / "data", "not a directory");
  // The file stands first at the session path itself, then at its parent.
  for (const stdfs::path& sessions : {dir.path() / "data", dir.path() / "data" / "sessions"}) {
    SCOPED_TRACE(sessions.string());
    const Error error = kelvane::testing::error_of([&] { ensure_session_dir_writable(sessions); });
    EXPECT_EQ(error.what(), "create " + sessions.string());
    // The step's context and at least one underlying cause.
    EXPECT_GE(error.chain().size(), 2u);
  }
}

}  // namespace
}  // namespace kelvane::doctor
