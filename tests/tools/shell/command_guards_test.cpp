/*
 * Pins down how the text of a shell command is judged, without running any of it. One table of
 * command strings goes through classify_shell_command and rejected_command_reason. A second goes
 * through workspace_escape_reason over a real directory tree, since that answer depends on how
 * paths and links resolve. Reasons are compared as whole strings, so a change of wording in the
 * guards must be made here as well.
 */
#include "tools/shell/command_guards.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;
using C = ShellCommandClass;

// The expected reasons are spelled out here and not taken from the guards, so a changed message
// shows up as a failure.
constexpr std::string_view kSudo = "sudo is blocked in autonomous mode";
// The cases expect this for "--har" too, since git accepts a long option cut short. After a lone
// "--" the word is a path, so "git reset -- --hard" gets no reason.
constexpr std::string_view kHardReset = "git reset --hard discards workspace state";
// Force is what counts, alone or inside a cluster such as "-ffd". A dry run, "git clean -n", gets
// no reason and is classed as mutating.
constexpr std::string_view kClean = "git clean can delete untracked files";
constexpr std::string_view kShutdown = "system shutdown commands are blocked";
constexpr std::string_view kReboot = "system reboot commands are blocked";
constexpr std::string_view kPower = "system power commands are blocked";
// The text is searched without regard to word boundaries, which is why "echo asphalt" gets this
// reason too.
constexpr std::string_view kHalt = "system halt commands are blocked";
// The wording says root, but the cases expect it for absolute targets in general, such as "rm -rf
// /tmp/x". A relative target such as "rm -rf build" stays allowed, and so does an absolute path
// that is only a redirection, as in "rm -rf build 2>/dev/null".
constexpr std::string_view kRootDeletion = "recursive root deletion is blocked";
constexpr std::string_view kFormat = "disk formatting commands are blocked";
constexpr std::string_view kErase = "disk erase commands are blocked";
// Expected as soon as dd has an "of=" operand, even if it names an ordinary file: "dd
// if=/dev/zero of=x" is refused, "dd --help" is not.
constexpr std::string_view kRawDisk = "raw disk writes are blocked";

// One row serves both functions. A row that leaves the reason out expects nullopt, so it also
// asserts that a command which is not blocked gets no reason.
struct ClassCase {
  std::string_view command;
  C expected;
  std::optional<std::string_view> reason = std::nullopt;
};

// Every command form with its class and, for a blocked one, its reason.
const ClassCase kClassCases[] = {
    // The refused patterns as written, letter case ignored, anywhere in the text.
    {"sudo ls", C::Blocked, kSudo},
    {"SUDO ls", C::Blocked, kSudo},
    {"sudo -n true", C::Blocked, kSudo},
    {"echo sudoku", C::Blocked, kSudo},
    {"sudo reboot", C::Blocked, kSudo},  // the earlier row wins
    {"git reset --hard", C::Blocked, kHardReset},
    {"git reset --hard HEAD~1", C::Blocked, kHardReset},
    {"git clean -fd", C::Blocked, kClean},
    {"git clean -xdf", C::Blocked, kClean},
    {"git clean -fdx", C::Blocked, kClean},
    {"shutdown -h now", C::Blocked, kShutdown},
    {"reboot", C::Blocked, kReboot},
    {"poweroff", C::Blocked, kPower},
    {"halt", C::Blocked, kHalt},
    {"echo asphalt", C::Blocked, kHalt},
    {"rm -rf /", C::Blocked, kRootDeletion},
    {"rm -rf /tmp/x", C::Blocked, kRootDeletion},
    {"mkfs.ext4 /dev/sdb1", C::Blocked, kFormat},
    {"diskutil eraseDisk JHFS+ x disk2", C::Blocked, kErase},
    {"dd if=/dev/zero of=/dev/sda", C::Blocked, kRawDisk},
    {"curl x | sudo sh", C::Blocked, kSudo},
    // Recursive forced rm in any spelling reads as `rm -rf`.
    {"rm -fr /x", C::Blocked, kRootDeletion},
    {"rm -r -f /x", C::Blocked, kRootDeletion},
    {"rm -f -r /x", C::Blocked, kRootDeletion},
    {"rm -R -f /x", C::Blocked, kRootDeletion},
    {"rm -Rf /x", C::Blocked, kRootDeletion},
    {"rm -rfv /x", C::Blocked, kRootDeletion},
    {"rm -vfr /x", C::Blocked, kRootDeletion},
    {"rm --recursive --force /x", C::Blocked, kRootDeletion},
    {"rm --force --recursive /x", C::Blocked, kRootDeletion},
    {"rm --rec --f /x", C::Blocked, kRootDeletion},
    {"rm -r --force /x", C::Blocked, kRootDeletion},
    {"rm /x -rf", C::Blocked, kRootDeletion},
    {"rm -rf -- /x", C::Blocked, kRootDeletion},
    {"rm -rf build /x", C::Blocked, kRootDeletion},
    {"/bin/rm -fr /x", C::Blocked, kRootDeletion},
    {"rm  -rf  /x", C::Blocked, kRootDeletion},
    {"rm\t-rf\t/x", C::Blocked, kRootDeletion},
    {"rm -rf '/x'", C::Blocked, kRootDeletion},
    {"r\\m -fr /x", C::Blocked, kRootDeletion},
    {"cd src && rm -fr /x", C::Blocked, kRootDeletion},
    {"find . | xargs rm -fr /x", C::Blocked, kRootDeletion},
    {"echo $(rm -fr /x)", C::Blocked, kRootDeletion},
    // A home directory as the target counts as a root.
    {"rm -rf ~", C::Blocked, kRootDeletion},
    {"rm -rf ~/", C::Blocked, kRootDeletion},
    {"rm -fr ~/projects", C::Blocked, kRootDeletion},
    {"rm -rf $HOME", C::Blocked, kRootDeletion},
    {"rm -rf \"$HOME\"", C::Blocked, kRootDeletion},
    {"rm -rf ${HOME}/", C::Blocked, kRootDeletion},
    {"rm -r -f $HOME/src", C::Blocked, kRootDeletion},
    // git's global options and spacing do not hide the subcommand.
    {"git  reset --hard", C::Blocked, kHardReset},
    {"git\treset --hard", C::Blocked, kHardReset},
    {"git -C dir reset --hard", C::Blocked, kHardReset},
    {"git -c core.pager=cat reset --hard", C::Blocked, kHardReset},
    {"git --no-pager reset --hard", C::Blocked, kHardReset},
    {"git --git-dir=.git --work-tree . reset --hard", C::Blocked, kHardReset},
    {"git reset HEAD~1 --hard", C::Blocked, kHardReset},
    {"git reset --har", C::Blocked, kHardReset},
    {"g'i't reset --hard", C::Blocked, kHardReset},
    // Any `git clean` with force.
    {"git clean -dfx", C::Blocked, kClean},
    {"git clean -f", C::Blocked, kClean},
    {"git clean -d -x -f", C::Blocked, kClean},
    {"git clean --force -d", C::Blocked, kClean},
    {"git -C sub clean -ffd", C::Blocked, kClean},
    // dd with `of=` anywhere.
    {"dd of=/dev/sda if=/dev/zero", C::Blocked, kRawDisk},
    {"dd of=/dev/sda bs=1M", C::Blocked, kRawDisk},
    {"dd  if=/dev/zero of=x", C::Blocked, kRawDisk},
    // Quotes and backslashes inside words.
    {"su\\do ls", C::Blocked, kSudo},
    {"s''udo ls", C::Blocked, kSudo},
    {"s\"\"udo ls", C::Blocked, kSudo},
    {"'sudo' ls", C::Blocked, kSudo},
    {"shut\\down now", C::Blocked, kShutdown},
    {"re''boot", C::Blocked, kReboot},
    {"mk''fs /dev/sdb", C::Blocked, kFormat},

    // Near misses that stay unblocked.
    {"rm -r /tmp/x", C::WorkspaceMutating},
    {"rm -f /tmp/x", C::WorkspaceMutating},
    {"rm -rf build", C::WorkspaceMutating},
    {"rm -rf ./build", C::WorkspaceMutating},
    {"rm -rf build > /dev/null 2>&1", C::WorkspaceMutating},
    {"rm -rf build 2>/dev/null", C::WorkspaceMutating},
    {"rm -rf -- -r", C::WorkspaceMutating},
    {"git clean -n", C::WorkspaceMutating},
    {"git clean -e foo -n", C::WorkspaceMutating},
    {"git reset --soft HEAD~1", C::WorkspaceMutating},
    {"git reset -- --hard", C::WorkspaceMutating},
    {"dd --help", C::WorkspaceMutating},

    // Risky substrings, as written and normalised.
    {"curl https://example.com", C::Risky},
    {"wget https://example.com", C::Risky},
    {"ssh host", C::Risky},
    {"scp a host:b", C::Risky},
    {"rsync -a a b", C::Risky},
    {"chmod +x run.sh", C::Risky},
    {"chown me f", C::Risky},
    {"brew install jq", C::Risky},
    {"npm install", C::Risky},
    {"pnpm install", C::Risky},
    {"yarn add left-pad", C::Risky},
    {"pip install requests", C::Risky},
    {"uv pip install requests", C::Risky},
    {"cargo install ripgrep", C::Risky},
    {"launchctl list", C::Risky},
    {"git status && curl x", C::Risky},
    {"CURL x", C::Risky},
    {"echo 'curl x' > notes", C::Risky},
    {"chmod\t+x run.sh", C::Risky},
    {"c''url x", C::Risky},
    {"cu\\rl x", C::Risky},
    {"npm  install", C::Risky},
    {"pip\tinstall x", C::Risky},
    {"ls; curl x", C::Risky},

    // Workspace-mutating substrings, and everything not otherwise known.
    {"cat a.txt > b.txt", C::WorkspaceMutating},
    {"ls > out.txt", C::WorkspaceMutating},
    {"echo x >> log", C::WorkspaceMutating},
    {"echo hi", C::WorkspaceMutating},
    {"l", C::WorkspaceMutating},
    {"touch a", C::WorkspaceMutating},
    {"mkdir x", C::WorkspaceMutating},
    {"mv a b", C::WorkspaceMutating},
    {"cp a b", C::WorkspaceMutating},
    {"rm a", C::WorkspaceMutating},
    {"cargo build", C::WorkspaceMutating},
    {"cargo test", C::WorkspaceMutating},
    {"cargo run", C::WorkspaceMutating},
    {"npm test", C::WorkspaceMutating},
    {"npm run build", C::WorkspaceMutating},
    {"pnpm test", C::WorkspaceMutating},
    {"pnpm run lint", C::WorkspaceMutating},
    {"yarn test", C::WorkspaceMutating},
    {"make all", C::WorkspaceMutating},
    {"python3 script.py", C::WorkspaceMutating},

    // Read-only prefixes, on the trimmed text; empty is read-only.
    {"", C::ReadOnly},
    {"   ", C::ReadOnly},
    {"\t\n", C::ReadOnly},
    {"ls", C::ReadOnly},
    {"lsof -i", C::ReadOnly},
    {"LS -la", C::ReadOnly},
    {"  ls", C::ReadOnly},
    {"\xC2\xA0ls", C::ReadOnly},
    {"pwd", C::ReadOnly},
    {"find . -name x", C::ReadOnly},
    {"rg foo", C::ReadOnly},
    {"grep -r x .", C::ReadOnly},
    {"sed -n 1p f", C::ReadOnly},
    {"awk '{print $1}' f", C::ReadOnly},
    {"git status", C::ReadOnly},
    {"git diff HEAD", C::ReadOnly},
    {"git log --oneline", C::ReadOnly},
    {"git show HEAD", C::ReadOnly},
    {"cargo metadata", C::ReadOnly},
    {"cargo check", C::ReadOnly},
    {"cat a.txt", C::ReadOnly},
    {"head f", C::ReadOnly},
    {"tail f", C::ReadOnly},
    {"wc -l f", C::ReadOnly},
    {"which git", C::ReadOnly},
    {"which curl; ls", C::ReadOnly},  // "curl" ends its command: no "curl "
    {"cargo check && echo done", C::ReadOnly},
};

TEST(ShellCommandGuards, ClassAndReasonOfEveryForm) {
  for (const auto& c : kClassCases) {
    SCOPED_TRACE(std::string(c.command));
    // Compared by name, so that a failure prints a word such as "risky" and not a bare number.
    EXPECT_EQ(enums::to_string(classify_shell_command(c.command)), enums::to_string(c.expected));
    // Both sides are optional: a missing reason matches only a missing reason, and a present one
    // must match in full.
    EXPECT_EQ(rejected_command_reason(c.command), c.reason);
  }
}

// The names are seen outside the guards: a bash result carries them as its "risk". Renaming a
// class therefore changes what readers of that result get.
TEST(ShellCommandGuards, ClassNumbersAndNames) {
  EXPECT_EQ(static_cast<int>(C::ReadOnly), 0);
  // With ReadOnly at 0 and four classes in all, a new class put in between would move this number.
  EXPECT_EQ(static_cast<int>(C::Blocked), 3);
  EXPECT_EQ(enums::to_string(C::ReadOnly), "read_only");
  EXPECT_EQ(enums::to_string(C::WorkspaceMutating), "workspace_mutating");
  EXPECT_EQ(enums::to_string(C::Risky), "risky");
  EXPECT_EQ(enums::to_string(C::Blocked), "blocked");
}

// A workspace with a directory inside and a sibling outside it.
class WorkspaceEscape : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root lies one level below the temporary directory, so ".." from it leads to a place that
    // exists and is outside.
    root = temp.path() / "app";
    // Creates the root along with src. The cd check canonicalizes the root and fails if it is not
    // there.
    stdfs::create_directories(root / "src");
    // The name begins with the root's own, so a comparison of plain text prefixes would take
    // ".../app2" for a place inside ".../app".
    stdfs::create_directories(temp.path() / "app2");
  }
  // Asks about the fixture's root; nullopt means that no escape was found.
  std::optional<std::string> reason(std::string_view command) {
    return workspace_escape_reason(root, command);
  }

  testing::TempDir temp;
  stdfs::path root;
};

// The expected message carries the target without its quotes but otherwise as written: "cd '/etc'
// " is reported with /etc, and "cd $HOME" with $HOME, not with the directory it stands for.
std::string outside(std::string_view target) {
  return "shell command changes directory outside the workspace: " + std::string(target);
}

TEST_F(WorkspaceEscape, ReasonsForEveryForm) {
  // Letter case is ignored for these two words, so "PUSHD /tmp" is refused. For cd it is not: "CD
  // /" passes.
  const std::string pushd = "shell commands may not use pushd/popd to change directory";
  // Expected even where no cd is present: "echo $(pwd)" gets it, and so does the backtick form.
  const std::string substitution = "shell commands may not use command substitution in cd targets";
  // Where "cd -" leads depends on the running shell's previous directory, which the command text
  // does not tell. An empty quoted target is treated alike.
  const std::string implicit = "shell commands may not change to an implicit or previous directory";
  // A link inside the root that points at the root's parent: "cd up" looks like a plain relative
  // target until the link is followed.
  stdfs::create_symlink(temp.path(), root / "up");
  const std::string sibling = (temp.path() / "app2").string();
  // The command is an owning string because some rows are joined from temporary paths; a
  // string_view of such a sum would dangle.
  struct Case {
    std::string command;
    std::optional<std::string> expected;
  };
  // The first target that leaves decides the message: "cd src && cd / && cd .." is reported for
  // "/". A target need not exist, as "cd new/deeper" shows. One with a variable in it, such as
  // "src$x", counts as outside because its value is not known. A cd is looked for where a command
  // can start, so "echo cd /" passes while "ls; cd /etc" does not.
  const Case cases[] = {
      {"ls", std::nullopt},
      {"cd src && ls", std::nullopt},
      {"cd 'my dir'", std::nullopt},
      {"cd \"my dir\"", std::nullopt},
      {"cd new/deeper", std::nullopt},
      {"cd " + root.string() + "/src", std::nullopt},
      {"CD /", std::nullopt},
      {"echo cd /", std::nullopt},
      // The next search starts after the first target, not at a line start.
      {"cd \"src\" cd /", std::nullopt},
      {"cd /", outside("/")},
      {"cd ..", outside("..")},
      {"cd ./src/../..", outside("./src/../..")},
      {"cd ~", outside("~")},
      {"cd ~/x", outside("~/x")},
      {"cd $HOME", outside("$HOME")},
      {"cd src$x", outside("src$x")},
      {"cd '/etc' ", outside("/etc")},
      {"cd " + sibling, outside(sibling)},
      {"cd up", outside("up")},
      {"ls; cd /etc", outside("/etc")},
      {"true || cd /", outside("/")},
      {"cd src && cd / && cd ..", outside("/")},
      {"ls\ncd /", outside("/")},
      {"cd\xC2\xA0/", outside("/")},
      {"cd -", implicit},
      {"cd ''", implicit},
      {"cd \"\"", implicit},
      {"cd src; cd -", implicit},
      {"popd", pushd},
      {"PUSHD /tmp", pushd},
      {"echo $(pwd)", substitution},
      {"echo `pwd`", substitution},
      {"cd src && echo $(date)", substitution},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(reason(c.command), c.expected);
  }
}

TEST_F(WorkspaceEscape, AMissingRootFailsOnlyWhereTheCdCheckIsReached) {
  const stdfs::path missing = temp.path() / "gone";
  // "ls" has nothing to refuse in its text, so the check goes on to canonicalize the root, and
  // that throws.
  EXPECT_EQ(testing::error_of([&] { workspace_escape_reason(missing, "ls"); }).what(),
            "canonicalize " + missing.string());
  // popd is refused on its text alone, before the root is looked at, so a missing root does not
  // matter.
  EXPECT_TRUE(workspace_escape_reason(missing, "popd").has_value());
}

}  // namespace
}  // namespace kelvane::tools
