/*
 * Tests learning a repository's profile from its manifests, storing it as one JSON file per
 * repository root, and judging how old it is. The fixture gives a test its own data directory and
 * repository; the test puts files into the repository, calls learn and compares the returned
 * profile with literal values. learn() returns a stored profile if there is one, while learn(true)
 * detects again, so a test that changes manifests after a first learn must pass true. Tests of
 * damaged or edited profiles write to file(), the path that learning itself uses.
 */
#include "repo_profile/profile_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "error/error.hpp"
#include "log/log.hpp"
#include "repo_profile/verification_commands.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::repo_profile {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::error_of;
using kelvane::testing::read_text;
using kelvane::testing::write_text;

// One command as "command (category, confidence, source)".
std::vector<std::string> describe(const RepoProfile& p) {
  // Keeps the order of the profile's list, so comparing the result also checks how learning sorts
  // commands. working_dir and user_approved are left out and need checks of their own.
  std::vector<std::string> out;
  for (const WorkflowCommand& c : p.workflow_commands) {
    out.push_back(c.name + ": " + c.command + " (" + std::string(enums::to_string(c.category)) + ", " +
                  std::to_string(c.confidence) + ", " + c.source + ")");
  }
  return out;
}

TEST(ProfileId, Fnv1a64OfTheRootText) {
  // The id becomes the file name of the stored profile, so these literals pin the hash: with
  // another one, profiles already on disk would no longer be found.
  EXPECT_EQ(profile_id_for_root("/"), "af63a24c860189fe");
  EXPECT_EQ(profile_id_for_root("/tmp/repo"), "72efbd138b629fe8");
  EXPECT_EQ(profile_id_for_root("/work/shop"), "55b59e8ddb35f8b8");
  // The byte FF is never valid in UTF-8. It is hashed as the three bytes EF BF BD, the encoding of
  // U+FFFD, so both roots get the same id.
  EXPECT_EQ(profile_id_for_root("/r/\xff"), profile_id_for_root("/r/\xef\xbf\xbd")) << "U+FFFD for bad bytes";
  EXPECT_EQ(profile_path(stdfs::path("/p"), "/work/shop"), stdfs::path("/p/55b59e8ddb35f8b8.json"));
}

// Gives a test an empty repository beside a data directory, both under one temporary directory.
// The profiles directory is only named here, not created, so the first learn has to create it
// together with its parent.
class ProfileStoreTest : public ::testing::Test {
 protected:
  ProfileStoreTest() {
    paths_.repo_profiles_dir = tmp_.path() / "data" / "repo-profiles";
    // repo_root returns canonical paths. If the temporary directory is reached through a symbolic
    // link, comparing with an unresolved path would fail.
    repo_ = stdfs::canonical(tmp_.path()) / "repo";
    stdfs::create_directories(repo_);
  }

  const config::AppPaths& paths() const { return paths_; }
  const stdfs::path& repo() const { return repo_; }
  // The empty default suits files whose presence alone matters, such as README.md or Cargo.toml.
  void put(std::string_view name, std::string_view text = "") { write_text(repo_ / name, text); }
  RepoProfile learn(bool refresh = false) { return learn_profile(paths_, repo_, refresh); }
  // Takes repo_ itself as the root. That is the file learn uses as long as no directory above the
  // repository has a .git.
  stdfs::path file() const { return profile_path(paths_, repo_); }

 private:
  testing::TempDir tmp_;
  config::AppPaths paths_;
  stdfs::path repo_;
};

TEST_F(ProfileStoreTest, RootIsTheNearestAncestorWithGit) {
  EXPECT_EQ(repo_root(repo()), repo()) << "no repository: the directory itself";
  stdfs::create_directories(repo() / "a" / "b");
  stdfs::create_directories(repo() / ".git");
  EXPECT_EQ(repo_root(repo() / "a" / "b"), repo());
  put("a/.git", "gitdir: elsewhere");  // a worktree or submodule
  // The ".." is resolved first, giving a/b; the walk upwards then stops at a. A .git file counts
  // like a directory, and the nearer one wins over the .git in the repository.
  EXPECT_EQ(repo_root(repo() / "a" / "b" / ".." / "b"), repo() / "a");
  // The start must exist, because resolving it to a canonical path fails otherwise.
  EXPECT_EQ(error_of([&] { repo_root(repo() / "missing"); }).full_text(),
            "canonicalize " + (repo() / "missing").string() + ": No such file or directory");
}

TEST_F(ProfileStoreTest, LearnsAMakefileRepository) {
  // Targets are matched line by line. "  test: deps" counts despite its indent and "build:"
  // despite the carriage return, but "lint :" does not, because of the blank before the colon;
  // hence no lint command below.
  put("Makefile",
      "# test: not a target\n"
      "  test: deps\n"
      "unittest:\n"
      "lint :\n"
      "build:\r\n"
      "check: test\n");
  put("README.md");
  stdfs::create_directories(repo() / "build");
  const RepoProfile p = learn();
  // A Makefile is a manifest but tells no language, and without a language the kind is "generic".
  EXPECT_EQ(p.project_kind, "generic");
  EXPECT_TRUE(p.languages.empty());
  EXPECT_EQ(p.manifests, (std::vector<std::string>{"Makefile"}));
  // Equal confidence: ordered by command text.
  EXPECT_EQ(describe(p), (std::vector<std::string>{"check: make check (test, 70, Makefile)",
                                                   "test: make test (test, 70, Makefile)",
                                                   "build: make build (build, 70, Makefile)"}));
  EXPECT_EQ(p.conventions_files, (std::vector<std::string>{"README.md"}));
  EXPECT_EQ(p.generated_paths, (std::vector<std::string>{"build"}));
  EXPECT_EQ(p.repo_root, repo());
  EXPECT_EQ(p.repo_id, profile_id_for_root(repo()));
  EXPECT_EQ(p.version, 1u);
  // A first learn has no earlier creation time to keep, so both fields hold the same moment.
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_EQ(read_text(file()), to_pretty_json(p)) << "stored exactly, no line break after the brace";

  EXPECT_EQ(compact_profile_summary(p, kProfileSummaryBytes),
            "Project kind: generic\n"
            "Languages: none\n"
            "Manifests: Makefile\n"
            "Conventions: README.md\n"
            "Verification commands:\n"
            "- check [test confidence 70]: make check\n"
            "- test [test confidence 70]: make test\n"
            "- build [build confidence 70]: make build\n"
            "Generated paths to avoid editing directly: build");
  // With neither an explicit command nor a hint, the test commands are chosen and the build is
  // left out.
  std::vector<std::string> chosen;
  for (const WorkflowCommand& c : verification_commands(p, std::nullopt, std::nullopt))
    chosen.push_back(c.command);
  EXPECT_EQ(chosen, (std::vector<std::string>{"make check", "make test"}));
}

TEST_F(ProfileStoreTest, LearnsAPackageJsonRepository) {
  put("package.json", R"({"scripts":{"check":"x","typecheck":"tsc","build":"vite build","test":"vitest",
                         "lint":"eslint .","start":"node ."}})");
  stdfs::create_directories(repo() / "node_modules");
  stdfs::create_directories(repo() / ".git");
  const RepoProfile p = learn();
  EXPECT_EQ(p.languages, (std::vector<std::string>{"javascript"}));
  EXPECT_EQ(p.project_kind, "javascript");
  EXPECT_EQ(p.manifests, (std::vector<std::string>{"package.json"}));
  // Category comes before confidence: check at 75 stands ahead of lint at 85 because test commands
  // lead. The start script gives no command.
  EXPECT_EQ(describe(p), (std::vector<std::string>{
                             "test: npm run test (test, 90, package.json)",
                             "check: npm run check (test, 75, package.json)",
                             "lint: npm run lint (lint, 85, package.json)",
                             "build: npm run build (build, 85, package.json)",
                             "typecheck: npm run typecheck (typecheck, 80, package.json)",
                         }));
  // The two lists are separate: node_modules counts as generated, .git as ignored.
  EXPECT_EQ(p.generated_paths, (std::vector<std::string>{"node_modules"}));
  EXPECT_EQ(p.ignored_paths, (std::vector<std::string>{".git"}));
}

TEST_F(ProfileStoreTest, LearnsACargoRepository) {
  // The content does not affect the commands: the empty Cargo.toml in the mixed test further down
  // gives the same three.
  put("Cargo.toml", "[package]\nname = \"x\"\n");
  put("rustfmt.toml");
  put("AGENTS.md");
  stdfs::create_directories(repo() / "target");
  const RepoProfile p = learn();
  EXPECT_EQ(p.project_kind, "rust");
  EXPECT_EQ(describe(p),
            (std::vector<std::string>{"test: cargo test (test, 95, Cargo.toml)",
                                      "build: cargo build (build, 90, Cargo.toml)",
                                      "format-check: cargo fmt --check (format, 80, Cargo.toml)"}));
  EXPECT_EQ(p.conventions_files, (std::vector<std::string>{"AGENTS.md", "rustfmt.toml"}));
  EXPECT_EQ(p.generated_paths, (std::vector<std::string>{"target"}));
}

TEST_F(ProfileStoreTest, LearnsARepositoryWithNothingRecognised) {
  put("notes.txt", "hello");
  // On its own, pytest.ini is neither a manifest nor a sign of a language, and no pytest command
  // comes of it.
  put("pytest.ini");
  const RepoProfile p = learn();
  EXPECT_EQ(p.project_kind, "generic");
  EXPECT_TRUE(p.languages.empty());
  EXPECT_TRUE(p.manifests.empty());
  EXPECT_TRUE(p.workflow_commands.empty());
  EXPECT_TRUE(p.conventions_files.empty());
  EXPECT_TRUE(p.generated_paths.empty());
  EXPECT_TRUE(p.ignored_paths.empty());
}

TEST_F(ProfileStoreTest, MixedRepositoryOrdersCommandsByCategoryThenConfidence) {
  put("Cargo.toml");
  put("package.json", R"({"scripts":{"build":"b","lint":"l","test":"t"}})");
  put("go.mod");
  put("requirements.txt");
  // The lower-case spelling is found too, and the source shows the name as it is on disk.
  put("makefile", "test:\n");
  const RepoProfile p = learn();
  EXPECT_EQ(p.languages, (std::vector<std::string>{"go", "javascript", "python", "rust"}));
  // The kind joins the sorted languages with plus signs.
  EXPECT_EQ(p.project_kind, "go+javascript+python+rust");
  EXPECT_EQ(p.manifests, (std::vector<std::string>{"Cargo.toml", "go.mod", "makefile", "package.json",
                                                   "requirements.txt"}));
  // Ties in category and confidence fall back to the command text: "cargo test" before "go test
  // ./..." at 95, "go build ./..." before "npm run build" at 85. Python has no entry, since
  // requirements.txt alone gives no command.
  EXPECT_EQ(describe(p), (std::vector<std::string>{
                             "test: cargo test (test, 95, Cargo.toml)",
                             "test: go test ./... (test, 95, go.mod)",
                             "test: npm run test (test, 90, package.json)",
                             "test: make test (test, 70, makefile)",
                             "lint: npm run lint (lint, 85, package.json)",
                             "build: cargo build (build, 90, Cargo.toml)",
                             "build: go build ./... (build, 85, go.mod)",
                             "build: npm run build (build, 85, package.json)",
                             "format-check: cargo fmt --check (format, 80, Cargo.toml)",
                         }));
}

TEST_F(ProfileStoreTest, PythonNeedsPyprojectOrPytestIniForPytest) {
  put("requirements.txt");
  EXPECT_TRUE(learn().workflow_commands.empty());
  put("pyproject.toml");
  // The learn above has stored a profile, so without the refresh the new pyproject.toml would go
  // unseen.
  const RepoProfile p = learn(true);
  EXPECT_EQ(p.manifests, (std::vector<std::string>{"pyproject.toml", "requirements.txt"}));
  // The source is a fixed phrase here, not the name of the file that was found.
  EXPECT_EQ(describe(p), (std::vector<std::string>{"test: pytest (test, 75, python manifest)"}));
}

TEST_F(ProfileStoreTest, PackageJsonWithoutScriptObjectAddsNoCommands) {
  // All three texts are valid JSON of an unexpected shape: scripts as an array, no scripts, and an
  // array at the top. None of them is an error, unlike text that does not parse.
  for (const char* text : {R"({"scripts":["test"]})", R"({"name":"x"})", "[1,2]"}) {
    SCOPED_TRACE(text);
    put("package.json", text);
    // From the second round on a stored profile exists, and only a refresh reads the new text.
    const RepoProfile p = learn(true);
    EXPECT_EQ(p.manifests, (std::vector<std::string>{"package.json"}));
    EXPECT_TRUE(p.workflow_commands.empty());
  }
}

// Editors on some systems save a byte-order mark first; npm reads such a
// manifest, and so does learning. Only one mark, only at the start.
TEST_F(ProfileStoreTest, APackageJsonMayStartWithAByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  put("package.json", bom + R"({"scripts":{"test":"vitest"}})");
  EXPECT_EQ(describe(learn()), (std::vector<std::string>{"test: npm run test (test, 90, package.json)"}));
  // Two marks, a mark after a blank and a mark at the end. Only a single leading mark is skipped;
  // in each of these texts one remains where JSON does not allow it.
  for (const std::string& text : {bom + bom + "{}", " " + bom + "{}", "{}" + bom}) {
    SCOPED_TRACE(text);
    put("package.json", text);
    // The front of the chain is the outermost context, which names the file; the parser's own
    // message comes after it.
    EXPECT_EQ(error_of([&] { learn(true); }).chain().front(), "parse " + (repo() / "package.json").string());
  }
}

// A manifest over 1 MiB is not read (a 1 GB package.json once took learning
// and the map to 2.9 GB): it still names the project, gives no commands,
// cannot fail learning, and the log says why.
TEST_F(ProfileStoreTest, AManifestLargerThanOneMebibyteIsSkippedWithAWarning) {
  // A directory of its own keeps the log out of the repository being learned.
  const testing::TempDir logs;
  const stdfs::path log_path = logs.path() / "kelvane.log";
  log::init_file(log_path, log::Filter::parse("kelvane=warn"));
  const std::string scripts = R"({"scripts":{"test":"vitest"},"pad":")";
  // Builds valid JSON of exactly the given size: 36 bytes of opening text, the filler and 2
  // closing bytes. For 1048576 bytes that makes 1048538 x's. A size below 38 would wrap the
  // unsigned subtraction.
  const auto padded = [&](std::size_t bytes) {
    return scripts + std::string(bytes - scripts.size() - 2, 'x') + "\"}";
  };
  constexpr std::size_t kMiB = 1024 * 1024;

  // The limit is inclusive: exactly 1 MiB is still read, and nothing is logged.
  put("package.json", padded(kMiB));
  EXPECT_EQ(describe(learn()), (std::vector<std::string>{"test: npm run test (test, 90, package.json)"}));
  EXPECT_EQ(testing::read_text(log_path), "");

  put("package.json", padded(kMiB + 1));
  // One byte more and the content is skipped. The manifest and the language stay, because the file
  // name alone gives them.
  RepoProfile p = learn(true);
  EXPECT_EQ(p.manifests, (std::vector<std::string>{"package.json"}));
  EXPECT_EQ(p.languages, (std::vector<std::string>{"javascript"}));
  EXPECT_TRUE(p.workflow_commands.empty());
  // Not even parsed: a broken one that large fails nothing.
  put("package.json", "{" + std::string(kMiB, ' '));
  // The brace and the blanks make 1 MiB plus one byte. The object is never closed, so parsing it
  // would throw.
  EXPECT_TRUE(learn(true).workflow_commands.empty());
  // Leaves the Makefile as the only manifest for the next check.
  stdfs::remove(repo() / "package.json");

  // The target stands on the first line and still gives no command: a file over the limit is
  // skipped whole, not read up to the limit.
  put("Makefile", "test:\n" + std::string(kMiB, '#') + "\n");
  p = learn(true);
  EXPECT_EQ(p.manifests, (std::vector<std::string>{"Makefile"}));
  EXPECT_TRUE(p.workflow_commands.empty());

  const std::string logged = testing::read_text(log_path);
  EXPECT_NE(logged.find("manifest larger than 1 MiB skipped"), std::string::npos) << logged;
  EXPECT_NE(logged.find((repo() / "package.json").string()), std::string::npos) << logged;
  EXPECT_NE(logged.find((repo() / "Makefile").string()), std::string::npos) << logged;
  log::init_file(logs.path() / "after.log", log::Filter::parse("kelvane=warn"));
}

TEST_F(ProfileStoreTest, BrokenPackageJsonFailsLearningAndWritesNothing) {
  put("package.json", "{\"scripts\": ");
  const std::string chain = error_of([&] { learn(); }).full_text();
  // rfind with position 0 can match only at the very start, so this tests for a prefix. The rest
  // of the parser's message is left open.
  EXPECT_EQ(chain.rfind("parse " + (repo() / "package.json").string() + ": EOF while parsing", 0), 0u)
      << chain;
  // Learning fails before it stores anything, so no partial profile is left for a later load.
  EXPECT_FALSE(stdfs::exists(file()));
}

TEST_F(ProfileStoreTest, RelearningKeepsCreationAndApprovedCommands) {
  put("Cargo.toml");
  RepoProfile first = learn();
  // The user approves "cargo test" and adds a command detection cannot find.
  first.workflow_commands[0].user_approved = true;
  WorkflowCommand own = workflow("smoke", "./scripts/smoke.sh", "cli", 100, WorkflowCategory::Smoke);
  own.user_approved = true;
  WorkflowCommand own_test = workflow("unit", "./scripts/unit.sh", "cli", 100, WorkflowCategory::Test);
  own_test.user_approved = true;
  first.workflow_commands.push_back(own);
  first.workflow_commands.push_back(own_test);
  // Stores the edited profile in place of the learned one, as an approval would leave it.
  write_text(file(), to_pretty_json(first));

  EXPECT_EQ(learn(false), first) << "no refresh: the stored profile as it is";
  const RepoProfile again = learn(true);
  EXPECT_EQ(again.created_at, first.created_at);
  // Not strictly greater, since both learns may fall on the same clock reading.
  EXPECT_GE(again.updated_at, first.updated_at);
  // unit at 100 now leads the test commands, while smoke comes last in spite of its 100, because
  // its category does. Both survive the refresh although detection does not find them.
  EXPECT_EQ(describe(again),
            (std::vector<std::string>{"unit: ./scripts/unit.sh (test, 100, cli)",
                                      "test: cargo test (test, 95, Cargo.toml)",
                                      "build: cargo build (build, 90, Cargo.toml)",
                                      "format-check: cargo fmt --check (format, 80, Cargo.toml)",
                                      "smoke: ./scripts/smoke.sh (smoke, 100, cli)"}));
  // "cargo test" is detected again, and the new record replaces the stored one, so the approval
  // given above is gone.
  EXPECT_FALSE(again.workflow_commands[1].user_approved) << "the detected command wins";
  EXPECT_TRUE(again.workflow_commands[0].user_approved);
}

TEST_F(ProfileStoreTest, LoadAndStatus) {
  EXPECT_EQ(load_profile(paths(), repo()), std::nullopt);
  // A default ProfileStatus is what a repository without a stored profile reports.
  EXPECT_EQ(profile_status(paths(), repo()), ProfileStatus{});
  const RepoProfile p = learn();
  EXPECT_EQ(load_profile(paths(), repo()), p);
  EXPECT_EQ(profile_status(paths(), repo()), (ProfileStatus{ProfileState::Fresh, p.updated_at}));
  // repo_root throws for a directory that does not exist; the status call reports it as having no
  // profile instead.
  EXPECT_EQ(profile_status(paths(), repo() / "missing-dir"), ProfileStatus{});
}

TEST(ProfileStatusOf, SevenDaysIsStillFresh) {
  RepoProfile p;
  p.updated_at = time::parse_strict("2025-03-01T00:00:00Z");
  const auto at = [&](std::int64_t seconds) { return p.updated_at + std::chrono::seconds(seconds); };
  // Seven days are 7 * 86400 = 604800 seconds. The limit is inclusive, so staleness begins one
  // second later.
  EXPECT_EQ(status_of(p, at(604800)).state, ProfileState::Fresh);
  EXPECT_EQ(status_of(p, at(604801)).state, ProfileState::Stale);
  EXPECT_EQ(status_of(p, at(-3600)).state, ProfileState::Fresh) << "dated in the future";
  EXPECT_EQ(status_of(p, at(604801)).updated_at, p.updated_at);
  RepoProfile ancient;
  ancient.updated_at = time::Timestamp::min();
  // The distance between the smallest and the largest timestamp is too big for their own signed
  // tick count, so the age must not come from a plain subtraction.
  EXPECT_EQ(status_of(ancient, time::Timestamp::max()).state, ProfileState::Stale) << "no overflow";
}

TEST_F(ProfileStoreTest, UnreadableProfileFileIsAnErrorForLoadAndLearnAndMissingForStatus) {
  stdfs::create_directories(file());  // a directory where the file should be
  const std::string expected = "read " + file().string() + ": Is a directory";
  EXPECT_EQ(error_of([&] { load_profile(paths(), repo()); }).full_text(), expected);
  // Even a refresh reads the old profile first, for its creation time and approved commands. If
  // that fails, learning stops and does not replace what is there.
  EXPECT_EQ(error_of([&] { learn(true); }).full_text(), expected);
  // The status call turns the same read error into Missing and does not throw.
  EXPECT_EQ(profile_status(paths(), repo()).state, ProfileState::Missing);
}

TEST_F(ProfileStoreTest, UnparsableProfileFileNamesTheFileAndTheField) {
  const RepoProfile p = learn();
  std::string text = to_pretty_json(p);
  // Replaces the four characters "rep, quote included, with "re, so the key becomes "reo_id". The
  // reader ignores unknown keys, which is why it complains of the missing one.
  text.replace(text.find("\"repo_id\""), 4, "\"re");  // renames the key
  write_text(file(), text);
  const std::string chain = error_of([&] { load_profile(paths(), repo()); }).full_text();
  EXPECT_EQ(chain.rfind("parse " + file().string() + ": missing field `repo_id` at line ", 0), 0u) << chain;
  // Relearning reports the same error and leaves the damaged file as it is.
  EXPECT_EQ(error_of([&] { learn(true); }).full_text(), chain);
  EXPECT_EQ(profile_status(paths(), repo()).state, ProfileState::Missing);

  // The text breaks off inside a key. Only the prefix with the path is compared, not the parser's
  // wording.
  write_text(file(), "{\"version\": 1, \"repo_ro");  // a half-written file
  EXPECT_EQ(error_of([&] { load_profile(paths(), repo()); })
                .full_text()
                .rfind("parse " + file().string() + ": ", 0),
            0u);
}

TEST_F(ProfileStoreTest, WriteGoesThroughARenameAndLeavesNoTemporaryFile) {
  learn();
  // The second learn replaces a file that already exists, the first one creates it.
  learn(true);
  std::vector<std::string> names;
  // Lists whatever is in the directory, so a leftover temporary file would show up as a second
  // name.
  for (const auto& e : stdfs::directory_iterator(paths().repo_profiles_dir))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{file().filename().string()}));
}

TEST_F(ProfileStoreTest, ProfilesDirectoryThatCannotBeCreated) {
  // A regular file now has the directory's name, so creating the directory fails.
  write_text(paths().repo_profiles_dir, "a file in the way");
  const std::string chain = error_of([&] { learn(); }).full_text();
  // The system's reason follows this prefix and is not compared, as its wording can differ.
  EXPECT_EQ(chain.rfind("create " + paths().repo_profiles_dir.string() + ": ", 0), 0u) << chain;
}

}  // namespace
}  // namespace kelvane::repo_profile
