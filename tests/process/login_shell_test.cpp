/*
 * Checks that a command run through a login shell sees the caller's PATH entries first, even when
 * the profile replaces PATH. One test runs real shells against prepared profiles in a temporary
 * home; the other only inspects the built command, for shells that get the extra line and shells
 * that do not. PATH has to be set before login_shell_command is called, because the command
 * carries the caller's value in its environment.
 */
#include "process/login_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/login_profiles.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::process {
namespace {

namespace stdfs = std::filesystem;

/// `name` in a directory of this process's PATH.
std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path == nullptr ? "" : path;
  // Without a further colon, end becomes the size and the next start lies one past it, which ends
  // the loop. For "/a:/b" the starts are 0, 3 and 6, and 6 > 5 stops it.
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', at), rest.size());
    const stdfs::path candidate = stdfs::path(rest.substr(at, end - at)) / name;
    // An empty entry would stand for the current directory; it is skipped.
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return std::nullopt;
}

/// The login shells of the sh family to be found here: bash and sh always,
/// zsh where it is installed.
std::vector<std::string> login_shells() {
  std::vector<std::string> shells = {"/bin/bash", "/bin/sh"};
  // A missing zsh only shortens the list; bash and sh are taken as present.
  if (auto zsh = on_path("zsh")) shells.push_back(*zsh);
  return shells;
}

/// What PATH is after the profile: the caller's, then the profile's entries
/// it lacks.
std::string expected_path(const std::string& caller) {
  std::string path = caller;
  for (const std::string dir : {"/usr/bin", "/bin"}) {
    // The added colons make whole entries match, so "/usr/bin" does not count as "/bin". A caller
    // with "/opt/t:/bin" gets "/opt/t:/bin:/usr/bin".
    if ((":" + caller + ":").find(":" + dir + ":") == std::string::npos) path += ":" + dir;
  }
  return path;
}

TEST(LoginShell, TheCallersPathComesFirstAgainAfterTheProfile) {
  for (const std::string& shell : login_shells()) {
    SCOPED_TRACE(shell);
    const testing::TempDir dir;
    testing::write_path_replacing_profiles(dir.path() / "home");
    const stdfs::path tools = testing::make_fake_tool_dir(dir.path());
    const std::string caller = testing::path_with_first(tools);
    const testing::ScopedEnv home("HOME", (dir.path() / "home").string());
    // With ZDOTDIR set, zsh would read its startup files from there and miss the profiles in HOME.
    const testing::ScopedEnv zdotdir("ZDOTDIR", std::nullopt);
    const testing::ScopedEnv path("PATH", caller);

    // The tool is called by bare name, so it runs only if its directory is on PATH again. The
    // printf then shows PATH and that neither helper variable is left behind: "unset" appears only
    // for a variable that does not exist. The final exit 7 shows that the command's own status
    // comes through.
    Command command = login_shell_command(
        shell,
        std::string(testing::kFakeToolName) +
            " && printf '%s\\n' \"$PATH\" \"${KELVANE_CALLER_PATH-unset}\" \"$__kelvane_dir\"; exit 7");
    // The last check looks in this directory for a file that must not appear, so the command has
    // to run here.
    command.cwd = dir.path();
    const Result result = run(command);
    EXPECT_EQ(result.exit_code, 7) << result.err.bytes;
    EXPECT_EQ(result.out.bytes,
              std::string(testing::kFakeToolOutput) + "\n" + expected_path(caller) + "\nunset\n\n");
    EXPECT_FALSE(stdfs::exists(dir.path() / testing::kInjectedFileName));
  }
}

// The command is handed on whole after the line that mends PATH; the
// error texts still show it as given.
TEST(LoginShell, TheCommandFollowsUnchangedAndOnlyShellsOfTheShFamilyGetTheLine) {
  const testing::ScopedEnv path("PATH", "/opt/tools:/usr/bin:/bin");
  // The newline, quotes, comment sign and $PATH would reveal any quoting, trimming or expansion of
  // the command.
  const std::string command = "echo 'a\nb' # $PATH";
  EXPECT_EQ(login_shell_args(command), (std::vector<std::string>{"-lc", command}));
  // The shell is recognised by its file name, also without a directory, with a version at the end
  // or with the leading dash of a login shell.
  for (const char* shell :
       {"/bin/bash", "sh", "/usr/bin/zsh", "/usr/local/bin/bash5", "ksh93", "zsh-5.9", "-dash"}) {
    SCOPED_TRACE(shell);
    const Command c = login_shell_command(shell, command);
    EXPECT_EQ(c.program, shell);
    ASSERT_EQ(c.args.size(), 2u);
    EXPECT_EQ(c.args[0], "-lc");
    EXPECT_TRUE(c.args[1].ends_with("KELVANE_CALLER_PATH\n" + command)) << c.args[1];
    // The caller's PATH travels as a variable and is not written into the script text.
    EXPECT_EQ(c.env_set, (std::vector<std::pair<std::string, std::string>>{
                             {kCallerPathVariable, "/opt/tools:/usr/bin:/bin"}}));
  }
  // These get the bare command. The name rbash ends in bash, but a restricted shell refuses
  // changes to PATH.
  for (const char* shell : {"/usr/bin/fish", "tcsh", "/bin/rbash", "nu"}) {
    SCOPED_TRACE(shell);
    const Command c = login_shell_command(shell, command);
    EXPECT_EQ(c.args, login_shell_args(command));
    EXPECT_TRUE(c.env_set.empty());
  }
  // With PATH unset or empty there is nothing to put back, so even bash gets the bare command.
  for (const std::optional<std::string>& unusable :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const testing::ScopedEnv no_path("PATH", unusable);
    const Command c = login_shell_command("/bin/bash", command);
    EXPECT_EQ(c.args, login_shell_args(command));
    EXPECT_TRUE(c.env_set.empty());
  }
}

}  // namespace
}  // namespace kelvane::process
