/*
 * Runs the list_files tool on a workspace on disk and checks which paths come back, in what order
 * and with which truncated flag. A test writes its files under root, calls the tool with JSON
 * arguments and reads the JSON details of the result. The fixture replaces HOME and clears
 * XDG_CONFIG_HOME before the test body runs, so the expected lists depend on the files written
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/executor_workspace.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::write_text;
using Paths = std::vector<std::string>;

class ListFiles : public kelvane::testing::ExecutorWorkspace {
 protected:
  // No ignore file of the machine's user may reach the walks.
  ListFiles() : home_env_("HOME", home_.path().string()), xdg_env_("XDG_CONFIG_HOME", std::nullopt) {}

  // The content is a bare "x". In a touched .gitignore that is a live pattern, so tests that need
  // other rules overwrite the file afterwards.
  void touch(const std::vector<std::string>& relative) const {
    for (const auto& r : relative) write_text(root / r, "x");
  }

  Paths entries(const nlohmann::json& args,
                config::WorkspaceGuard guard = config::WorkspaceGuard::Strict) const {
    // A call such as entries({}) passes a null json, which would dump as "null"; it is sent as an
    // empty object instead.
    const auto result = run("list_files", args.is_null() ? "{}" : args.dump(), guard);
    EXPECT_TRUE(result.ok) << result.content;
    return details(result).at("entries").get<Paths>();
  }

  // Must stay declared above home_env_: members are built in declaration order, and home_env_
  // reads home_.path() in its initializer.
  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_;
  kelvane::testing::ScopedEnv xdg_env_;
};

TEST_F(ListFiles, ListsTheTreeSortedWithDirectoriesMarked) {
  touch({"src/main.rs", "README.md", ".env", ".github/workflows/ci.yml", "src/data_loader.rs", "Target/x",
         ".gitignore"});
  // Replaces the "x" from touch, which as a pattern would hide Target/x.
  write_text(root / ".gitignore", "# nothing\n");
  const auto result = run("list_files", "{}");
  ASSERT_TRUE(result.ok);
  // Seven files plus the directories .github/, .github/workflows/, Target/ and src/.
  EXPECT_EQ(result.summary, "listed 11 paths");
  EXPECT_EQ(
      details(result),
      (nlohmann::json{{"path", ""},
                      {"truncated", false},
                      {"entries",
                       {".env", ".github/", ".github/workflows/", ".github/workflows/ci.yml", ".gitignore",
                        "README.md", "Target/", "Target/x", "src/", "src/data_loader.rs", "src/main.rs"}}}));
}

TEST_F(ListFiles, AlwaysSkippedNamesAreLeftOutAtAnyDepthBelowTheBase) {
  touch({"keep.txt", ".git/config", "data/a.csv", "logs", "pkg/target/debug/x", "pkg/node_modules/m/i.js",
         "pkg/__pycache__/c.pyc", "a/.next/b", "a/.local/c", "a/.models/d", "a/.tmp/e", "pkg/lib.rs"});
  // logs is a plain file here, so skipping goes by name and not by kind. a/ stays although all its
  // children are skipped.
  EXPECT_EQ(entries({}), (Paths{"a/", "keep.txt", "pkg/", "pkg/lib.rs"}));
  // A walk based inside a skipped directory shows what lies below it, reads
  // no ignore file, and still leaves out skipped names further down.
  touch({"data/.gitignore", "data/raw/b.csv", "data/raw/target/t"});
  // If this file were read, a.csv and raw/b.csv would be missing below.
  write_text(root / "data/.gitignore", "*.csv\n");
  EXPECT_EQ(entries({{"path", "data"}}),
            (Paths{"data/.gitignore", "data/a.csv", "data/raw/", "data/raw/b.csv"}));
}

TEST_F(ListFiles, IgnoreFilesApplyAlsoOutsideARepository) {
  touch({"build/out.o", "notes.log", "src/a.c", "src/b.log"});
  write_text(root / ".gitignore", "build/\n*.log\n");
  EXPECT_EQ(entries({}), (Paths{".gitignore", "src/", "src/a.c"}));
}

// A backup a tool left beside a file is a stale copy, not the code.
TEST_F(ListFiles, TheToolsBackupsAreLeftOut) {
  // Both backups end in .kelvane.bak, one after a double dot because Makefile has no extension.
  // notes.bak shows that .bak alone is not enough to be left out.
  touch({"src/main.rs", "src/main.rs.kelvane.bak", "Makefile", "Makefile..kelvane.bak", "notes.bak"});
  EXPECT_EQ(entries({}), (Paths{"Makefile", "notes.bak", "src/", "src/main.rs"}));
  EXPECT_EQ(entries({{"path", "src"}}), (Paths{"src/main.rs"}));
}

TEST_F(ListFiles, TheLimitCutsTheWalkBeforeSorting) {
  // More files than the largest limit allows. Which names survive depends on the order of the
  // walk, so the checks look at counts.
  for (int i = 0; i < 1100; ++i) touch({"f" + std::to_string(i)});
  const auto capped = run("list_files", R"({"limit": 5000})");
  EXPECT_EQ(capped.summary, "listed 1000 paths");
  EXPECT_EQ(details(capped).at("truncated"), true);
  // Without a limit argument the cut comes at 200.
  EXPECT_EQ(details(run("list_files", "{}")).at("entries").size(), 200u);

  // Reaching the limit says truncated even with nothing left over.
  const auto none = run("list_files", R"({"path": "sub", "limit": 2})");
  // sub is created after the first call, so that call met a missing path: 0 entries against a
  // limit of 2 is not truncated, 2 against 2 is.
  touch({"sub/a", "sub/b"});
  const auto two = run("list_files", R"({"path": "sub", "limit": 2})");
  EXPECT_EQ(details(none).at("truncated"), false);
  EXPECT_EQ(details(two).at("truncated"), true);
  EXPECT_EQ(details(two).at("entries"), (Paths{"sub/a", "sub/b"}));
}

TEST_F(ListFiles, AFileOrAMissingPathListsNothing) {
  touch({"f.txt"});
  const auto file = run("list_files", R"({"path": "f.txt"})");
  EXPECT_EQ(details(file), (nlohmann::json{{"path", "f.txt"}, {"entries", Paths{}}, {"truncated", false}}));
  const auto missing = run("list_files", R"({"path": "no/such/dir"})");
  EXPECT_TRUE(missing.ok);
  EXPECT_EQ(details(missing).at("entries"), Paths{});
}

TEST_F(ListFiles, LinksAreEntriesNotDirectoriesAndAreNotEntered) {
  touch({"real/f.txt"});
  stdfs::create_symlink(root / "real", root / "to-real");
  stdfs::create_symlink(outside, root / "to-outside");
  // A link with no target is still listed. None of the three links gets a trailing slash, and
  // to-real/f.txt must not appear.
  stdfs::create_symlink(root / "nowhere", root / "dangling");
  EXPECT_EQ(entries({}), (Paths{"dangling", "real/", "real/f.txt", "to-outside", "to-real"}));
}

TEST_F(ListFiles, NamesThatAreNotUtf8AreShownWithReplacements) {
  // The escape ends at "n", which is no hex digit. The single byte FF comes back as one U+FFFD,
  // three bytes in UTF-8.
  touch({"ok.txt", "bad\xFFname.txt"});
  EXPECT_EQ(entries({}), (Paths{"bad\xEF\xBF\xBDname.txt", "ok.txt"}));
}

TEST_F(ListFiles, UnderStrictAPathArgumentShowsThroughTheCanonicalRoot) {
  touch({"src/a.rs"});
  const stdfs::path linked_root = top / "ws-link";
  stdfs::create_symlink(root, linked_root);
  config::RuntimeConfig settings;
  vesk_core::models::ChatToolCall call;
  call.function.name = "list_files";
  call.function.arguments = R"({"path": "src"})";
  // The executor is called directly so that the workspace it is given is the link and not root.
  const auto via_link = ToolExecutor(settings).execute(linked_root, call);
  EXPECT_EQ(details(via_link).at("entries"), (Paths{(root / "src/a.rs").string()}));
  // The same link without a path argument gives relative entries, where the call above gave
  // absolute ones under root.
  call.function.arguments = "{}";
  EXPECT_EQ(details(ToolExecutor(settings).execute(linked_root, call)).at("entries"),
            (Paths{"src/", "src/a.rs"}));
}

}  // namespace
}  // namespace kelvane::tools
