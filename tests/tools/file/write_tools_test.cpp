/*
 * Calls the tools that write, create, delete and rename files through the executor on a real
 * directory tree, then checks both the result handed back and what is left on disk. Arguments
 * travel as JSON text, just as a caller would send them, and results are judged by their summary,
 * details or error text. Directory listings are compared whole, so a stray backup or temporary
 * file fails a test as surely as a missing file does. Paths and links that lead out of the
 * workspace are tried against the sibling directory `outside`, where canary.txt is expected to
 * stay the sole entry. A call that names no guard expects the strict behaviour; the tests pass
 * WorkspaceGuard::Off where links are to be handled themselves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "tools/executor_workspace.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;
using config::WorkspaceGuard;
using kelvane::testing::read_text;
using kelvane::testing::write_text;

std::string args(const nlohmann::json& value) { return value.dump(); }

// Sorted because directory_iterator gives no fixed order. Lists direct entries alone, with
// subdirectories and links by their own names, so a dangling link still shows up. Throws if `dir`
// is missing.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Follows a link to its target. A missing path does not throw: its permissions come back as
// perms::unknown (0xFFFF), which equals none of the expected modes.
unsigned mode_of(const stdfs::path& path) { return static_cast<unsigned>(stdfs::status(path).permissions()); }

using WriteTools = kelvane::testing::ExecutorWorkspace;

TEST_F(WriteTools, WriteFileCreatesMissingParentsAndReportsWhatItWrote) {
  const auto result = run("write_file", args({{"path", "a/b/c.txt"}, {"content", "hello"}}));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.summary, "wrote a/b/c.txt");
  // The whole text is compared, so key order and indentation count as well as the values. The 5 is
  // the length of "hello".
  EXPECT_EQ(result.content,
            "{\n"
            "  \"details\": {\n"
            "    \"bytes_written\": 5,\n"
            "    \"path\": \"a/b/c.txt\"\n"
            "  },\n"
            "  \"ok\": true,\n"
            "  \"summary\": \"wrote a/b/c.txt\",\n"
            "  \"tool\": \"write_file\"\n"
            "}");
  EXPECT_EQ(read_text(root / "a/b/c.txt"), "hello");
  EXPECT_EQ(names_in(root / "a/b"), std::vector<std::string>{"c.txt"});  // no backup, no temporary file
}

TEST_F(WriteTools, TheFirstReplacementIsBackedUpAndTheBackupNeverReplaced) {
  write_text(root / "main.rs", "fn main() {}\n");
  stdfs::permissions(root / "main.rs", static_cast<stdfs::perms>(0755));
  // The mask decides the bits of a new file: 0666 without 022 gives the 0644 expected below. It
  // belongs to the whole process, so it is put back right after the two writes, before any check.
  const mode_t old_mask = ::umask(022);
  const auto first = run("write_file", args({{"path", "main.rs"}, {"content", "v1"}}));
  // The backup already exists by now. Were it made again it would hold "v1", and the original text
  // would be lost.
  const auto second = run("write_file", args({{"path", "main.rs"}, {"content", "v2"}}));
  ::umask(old_mask);
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(read_text(root / "main.rs"), "v2");
  EXPECT_EQ(read_text(root / "main.rs.kelvane.bak"), "fn main() {}\n");
  EXPECT_EQ(mode_of(root / "main.rs"), 0644u);  // a new file's bits
  // The backup carries the bits of the file it was copied from, not those of a new file.
  EXPECT_EQ(mode_of(root / "main.rs.kelvane.bak"), 0755u);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"main.rs", "main.rs.kelvane.bak"}));

  write_text(root / "Makefile", "all:\n");
  EXPECT_TRUE(run("write_file", args({{"path", "Makefile"}, {"content", "x"}})).ok);
  // A name without an extension gets two dots before the suffix, where main.rs gets one.
  EXPECT_EQ(read_text(root / "Makefile..kelvane.bak"), "all:\n");
}

// A link planted where the backup will go must not carry the copy outside.
TEST_F(WriteTools, APlantedBackupLinkIsNeverFollowed) {
  write_text(root / "main.rs", "secret source\n");
  stdfs::create_symlink(outside / "stolen.txt", root / "main.rs.kelvane.bak");
  write_text(root / "lib.rs", "library\n");
  // Unlike stolen.txt, this link's target exists, so both a dangling and a live link stand in the
  // backup's place.
  stdfs::create_symlink(outside / "canary.txt", root / "lib.rs.kelvane.bak");

  EXPECT_TRUE(run("write_file", args({{"path", "main.rs"}, {"content", "new"}})).ok);
  EXPECT_TRUE(run("write_file", args({{"path", "lib.rs"}, {"content", "new"}})).ok);
  // exists follows links, so this asks whether the target was created. The next check looks at the
  // link itself, which must still be there unreplaced.
  EXPECT_FALSE(stdfs::exists(outside / "stolen.txt"));
  EXPECT_TRUE(stdfs::is_symlink(root / "main.rs.kelvane.bak"));
  EXPECT_EQ(read_text(root / "main.rs"), "new");
  EXPECT_EQ(read_text(root / "lib.rs"), "new");
}

TEST_F(WriteTools, ContentIsCheckedForNulBytesFirstThenForSize) {
  // 2 MiB (2 * 1024 * 1024 bytes) is the largest content accepted: exactly that many bytes pass,
  // one more is refused.
  const std::string limit(2097152, 'x');
  const auto exact = run("write_file", args({{"path", "big.txt"}, {"content", limit}}));
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(details(exact)["bytes_written"], 2097152);

  const auto too_large = run("write_file", args({{"path", "bigger.txt"}, {"content", limit + "y"}}));
  EXPECT_FALSE(too_large.ok);
  EXPECT_EQ(too_large.summary, "content is too large (2097153 bytes, max 2097152 bytes)");
  EXPECT_EQ(details(too_large), nlohmann::json({{"bytes", 2097153},
                                                {"hint",
                                                 "Split the content into smaller files or use apply_patch "
                                                 "for targeted edits."},
                                                {"max_bytes", 2097152},
                                                {"path", "bigger.txt"}}));

  // The length 3 is given because a string built from the literal alone would end at the NUL. The
  // second content is 2097153 bytes long and so breaks both rules; getting the NUL message for it
  // shows which check comes first.
  for (const std::string& content : {std::string("a\0b", 3), limit + std::string(1, '\0')}) {
    const auto nul = run("write_file", args({{"path", "nul.txt"}, {"content", content}}));
    EXPECT_FALSE(nul.ok);
    EXPECT_EQ(nul.summary, "content contains nul bytes which would corrupt the file");
    EXPECT_EQ(details(nul), nlohmann::json({{"hint", "Remove nul bytes from the content before writing."},
                                            {"path", "nul.txt"}}));
  }
  EXPECT_FALSE(stdfs::exists(root / "bigger.txt"));
  EXPECT_FALSE(stdfs::exists(root / "nul.txt"));
}

// The path is judged before the content.
TEST_F(WriteTools, AnEscapingPathIsRefusedBeforeTheContentIsLookedAt) {
  // This content would be refused for its NUL byte too, so the path error below proves the order.
  const auto result =
      run("write_file", args({{"path", "../outside/x.txt"}, {"content", std::string("\0", 1)}}));
  EXPECT_EQ(error_of_call(result), "path '../outside/x.txt' escapes the workspace '" + root.string() + "'");
  EXPECT_FALSE(stdfs::exists(outside / "x.txt"));
}

TEST_F(WriteTools, LinksAreWrittenThroughUnderStrictAndReplacedUnderOff) {
  write_text(root / "target.txt", "old");
  stdfs::create_symlink("target.txt", root / "link.txt");
  const auto strict = run("write_file", args({{"path", "link.txt"}, {"content", "via link"}}));
  // The summary names the file that was written, not the link that was asked for.
  EXPECT_EQ(strict.summary, "wrote target.txt");
  EXPECT_EQ(read_text(root / "target.txt"), "via link");
  EXPECT_TRUE(stdfs::is_symlink(root / "link.txt"));

  EXPECT_TRUE(
      run("write_file", args({{"path", "link.txt"}, {"content", "own file"}}), WorkspaceGuard::Off).ok);
  // The link's place is taken by a regular file, so the old target keeps the text of the first
  // write.
  EXPECT_FALSE(stdfs::is_symlink(root / "link.txt"));
  EXPECT_EQ(read_text(root / "link.txt"), "own file");
  EXPECT_EQ(read_text(root / "target.txt"), "via link");
}

// A dangling link that points out of the workspace is a way out, not a new
// file inside it.
TEST_F(WriteTools, WritesThroughADanglingLinkOutsideAreRefused) {
  stdfs::create_symlink(outside / "planted.txt", root / "dangling.txt");
  // Here the link stands for a parent directory. As missing parents are normally created,
  // following it would make newdir outside.
  stdfs::create_symlink(outside / "newdir", root / "dangling_dir");
  for (const char* path : {"dangling.txt", "dangling_dir/file.txt"}) {
    SCOPED_TRACE(path);
    const auto result = run("write_file", args({{"path", path}, {"content", "x"}}));
    EXPECT_EQ(error_of_call(result),
              "path '" + std::string(path) + "' escapes the workspace '" + root.string() + "'");
  }
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"canary.txt"});

  // One that points inside simply creates its target.
  stdfs::create_symlink("made.txt", root / "inside_link");
  EXPECT_EQ(run("write_file", args({{"path", "inside_link"}, {"content", "x"}})).summary, "wrote made.txt");
  EXPECT_EQ(read_text(root / "made.txt"), "x");
}

// Writing a file over a directory (the workspace root itself included) is
// refused before anything is written, even beside the directory.
TEST_F(WriteTools, WriteFileRefusesADirectory) {
  stdfs::create_directory(root / "src");
  EXPECT_EQ(error_of_call(run("write_file", args({{"path", "src"}, {"content", "x"}}))),
            "write " + (root / "src").string());
  // An empty path stands for the workspace root.
  EXPECT_EQ(error_of_call(run("write_file", args({{"path", ""}, {"content", "x"}}))),
            "write " + root.string());
  // The root's own siblings are listed because a backup or temporary file for the root would land
  // beside it.
  EXPECT_EQ(names_in(top), (std::vector<std::string>{"outside", "ws"}));
  EXPECT_EQ(names_in(root), std::vector<std::string>{"src"});
}

TEST_F(WriteTools, CreateDir) {
  const auto created = run("create_dir", args({{"path", "x/y"}}));
  EXPECT_TRUE(created.ok);
  EXPECT_EQ(created.summary, "created x/y");
  EXPECT_EQ(details(created), nlohmann::json({{"path", "x/y"}}));
  EXPECT_TRUE(stdfs::is_directory(root / "x/y"));
  // Creating a directory that already exists succeeds.
  EXPECT_TRUE(run("create_dir", args({{"path", "x/y"}})).ok);

  // A regular file in the way is an error both as the last name and as a parent.
  write_text(root / "file", "f");
  EXPECT_EQ(error_of_call(run("create_dir", args({{"path", "file"}}))), "create " + (root / "file").string());
  EXPECT_EQ(error_of_call(run("create_dir", args({{"path", "file/sub"}}))),
            "create " + (root / "file/sub").string());
}

TEST_F(WriteTools, DeleteFile) {
  write_text(root / "gone.txt", "x");
  const auto deleted = run("delete_file", args({{"path", "gone.txt"}}));
  EXPECT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.summary, "deleted gone.txt");
  EXPECT_EQ(details(deleted), nlohmann::json({{"path", "gone.txt"}}));
  EXPECT_FALSE(stdfs::exists(root / "gone.txt"));

  stdfs::create_directory(root / "dir");
  stdfs::create_symlink("dir", root / "dir_link");
  EXPECT_EQ(error_of_call(run("delete_file", args({{"path", "dir"}}))),
            "delete_file refuses to delete directories");
  // Under Off a link is deleted as itself, yet one that leads to a directory is still refused.
  EXPECT_EQ(error_of_call(run("delete_file", args({{"path", "dir_link"}}), WorkspaceGuard::Off)),
            "delete_file refuses to delete directories");
  EXPECT_EQ(error_of_call(run("delete_file", args({{"path", "missing.txt"}}))),
            "delete " + (root / "missing.txt").string());
  EXPECT_TRUE(stdfs::is_directory(root / "dir"));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"dir", "dir_link"}));  // no backups
}

TEST_F(WriteTools, DeleteFileRemovesTheLinkedFileUnderStrictAndTheLinkUnderOff) {
  write_text(root / "a.txt", "a");
  stdfs::create_symlink("a.txt", root / "a_link");
  EXPECT_EQ(run("delete_file", args({{"path", "a_link"}})).summary, "deleted a.txt");
  EXPECT_FALSE(stdfs::exists(root / "a.txt"));
  // The link survives its target and now dangles.
  EXPECT_TRUE(stdfs::is_symlink(root / "a_link"));

  write_text(root / "b.txt", "b");
  stdfs::create_symlink("b.txt", root / "b_link");
  EXPECT_EQ(run("delete_file", args({{"path", "b_link"}}), WorkspaceGuard::Off).summary, "deleted b_link");
  EXPECT_FALSE(stdfs::is_symlink(root / "b_link"));
  EXPECT_EQ(read_text(root / "b.txt"), "b");

  stdfs::create_symlink(outside / "canary.txt", root / "canary_link");
  EXPECT_EQ(error_of_call(run("delete_file", args({{"path", "canary_link"}}))),
            "path 'canary_link' escapes the workspace '" + root.string() + "'");
}

TEST_F(WriteTools, RenameFile) {
  write_text(root / "from.txt", "moved");
  write_text(root / "to.txt", "replaced");
  // An existing destination is replaced without a refusal.
  const auto renamed = run("rename_file", args({{"from", "from.txt"}, {"to", "to.txt"}}));
  EXPECT_TRUE(renamed.ok);
  EXPECT_EQ(renamed.summary, "renamed from.txt to to.txt");
  EXPECT_EQ(details(renamed), nlohmann::json({{"from", "from.txt"}, {"to", "to.txt"}}));
  EXPECT_EQ(read_text(root / "to.txt"), "moved");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"to.txt"});  // no backup of the replaced file

  // Missing parents of the destination are created, and the next call shows that a directory can
  // be renamed with its contents.
  EXPECT_TRUE(run("rename_file", args({{"from", "to.txt"}, {"to", "new/dir/file.txt"}})).ok);
  EXPECT_EQ(read_text(root / "new/dir/file.txt"), "moved");
  EXPECT_TRUE(run("rename_file", args({{"from", "new"}, {"to", "old"}})).ok);
  EXPECT_EQ(read_text(root / "old/dir/file.txt"), "moved");

  EXPECT_EQ(error_of_call(run("rename_file", args({{"from", "missing"}, {"to", "x"}}))),
            "rename " + (root / "missing").string() + " to " + (root / "x").string());
}

TEST_F(WriteTools, RenameNeverCrossesTheGuard) {
  write_text(root / "keep.txt", "k");
  EXPECT_EQ(error_of_call(run("rename_file", args({{"from", "keep.txt"}, {"to", "../outside/keep.txt"}}))),
            "path '../outside/keep.txt' escapes the workspace '" + root.string() + "'");
  EXPECT_EQ(
      error_of_call(run("rename_file", args({{"from", "../outside/canary.txt"}, {"to", "canary.txt"}}))),
      "path '../outside/canary.txt' escapes the workspace '" + root.string() + "'");
  // outside/sub does not exist. Since a rename creates missing parents, the listing below would
  // show `sub` if directories were made before the path was judged.
  EXPECT_EQ(
      error_of_call(run("rename_file", args({{"from", "keep.txt"}, {"to", "../outside/sub/keep.txt"}}))),
      "path '../outside/sub/keep.txt' escapes the workspace '" + root.string() + "'");
  EXPECT_EQ(read_text(root / "keep.txt"), "k");
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"canary.txt"});
}

TEST_F(WriteTools, ArgumentsThatCannotBeReadNameTheToolAndTheText) {
  for (const char* tool : {"write_file", "create_dir", "delete_file", "rename_file"}) {
    SCOPED_TRACE(tool);
    // Text that is not JSON, a field of the wrong type and an object without the required fields
    // all give the same error, which repeats the text as sent.
    for (const char* text : {"not json", R"({"path": 1, "content": "x"})", "{}"}) {
      EXPECT_EQ(error_of_call(run(tool, text)), "parse " + std::string(tool) + " arguments: " + text);
    }
  }
  EXPECT_EQ(names_in(root), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane::tools
