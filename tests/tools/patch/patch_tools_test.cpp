#include "tools/patch/patch_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "diff/patch.hpp"
#include "session/store/chat_history.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "tools/executor_workspace.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;

const std::string kWordsFile = "alpha\nbeta\ngamma\ndelta\n";
const std::string kBetaHunk = "@@ -1,3 +1,3 @@\n alpha\n-beta\n+BETA\n gamma\n";
const std::string kWordsPatched = "alpha\nBETA\ngamma\ndelta\n";

std::uint64_t whole_mtime_secs(const stdfs::path& path) {
  const auto since_epoch = std::chrono::file_clock::to_sys(stdfs::last_write_time(path)).time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

void set_mtime_ms(const stdfs::path& path, std::chrono::milliseconds since_epoch) {
  stdfs::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(since_epoch)));
}

std::vector<std::string> entries_of(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

nlohmann::json patch_entry(const std::string& path, const std::string& patch,
                           std::optional<std::uint64_t> expected_mtime_secs = std::nullopt) {
  nlohmann::json entry = {{"path", path}, {"patch", patch}};
  if (expected_mtime_secs) entry["expected_mtime_secs"] = *expected_mtime_secs;
  return entry;
}

// Calls the tools through the executor, as the controller does.
class PatchTools : public kelvane::testing::ExecutorWorkspace {
 protected:
  stdfs::path file(const std::string& name) const { return root / name; }
  void write(const std::string& name, std::string_view text) { testing::write_text(root / name, text); }
  std::string read(const std::string& name) const { return testing::read_text(root / name); }

  /// The result's JSON text, read back.
  nlohmann::json call_text(const std::string& tool, const std::string& arguments) {
    const ToolRunResult result = run(tool, arguments);
    nlohmann::json content = nlohmann::json::parse(result.content);
    EXPECT_EQ(content["ok"], result.ok);
    EXPECT_EQ(content["summary"], result.summary);
    return content;
  }
  nlohmann::json call(const std::string& tool, const nlohmann::json& arguments) {
    return call_text(tool, arguments.dump());
  }
  nlohmann::json apply(const std::string& path, const std::string& patch,
                       std::optional<std::uint64_t> expected_mtime_secs = std::nullopt) {
    return call("apply_patch", patch_entry(path, patch, expected_mtime_secs));
  }

  /// The "error" detail of a call that failed with an error.
  static std::string error_of(const nlohmann::json& result) {
    EXPECT_EQ(result["summary"], "tool execution failed");
    return result["details"].value("error", "");
  }
};

TEST_F(PatchTools, AppliesAHunkBodyAndReportsThePath) {
  write("src/words.txt", kWordsFile);
  EXPECT_EQ(apply("src/words.txt", kBetaHunk), nlohmann::json::parse(R"({
    "details": {"path": "src/words.txt"}, "ok": true, "summary": "patched src/words.txt", "tool": "apply_patch"})"));
  EXPECT_EQ(read("src/words.txt"), kWordsPatched);
}

TEST_F(PatchTools, PatchTextForms) {
  struct Case {
    const char* name;
    std::string patch;
  };
  const Case cases[] = {
      {"bare hunk", kBetaHunk},
      {"whole diff naming the path", "--- words.txt\n+++ words.txt\n" + kBetaHunk},
      {"whole diff naming other files", "--- a/x\n+++ b/y\n" + kBetaHunk},
      {"blank lines around", "\n \n\t\n" + kBetaHunk + "\n\n\n"},
      {"blank lines around, with carriage returns", "\r\n \r\n" + kBetaHunk + "\r\n\r\n"},
      {"hunk header with a function name", "@@ -1,3 +1,3 @@ words\n alpha\n-beta\n+BETA\n gamma"},
      // As `git diff` prints it: git's own header lines before "---".
      {"git diff with its index line",
       "diff --git a/words.txt b/words.txt\nindex 1..2 100644\n--- a/words.txt\n+++ b/words.txt\n" +
           kBetaHunk},
      {"git diff of an executable file",
       "diff --git a/words.txt b/words.txt\nindex 1..2 100755\n--- "
       "a/words.txt\n+++ b/words.txt\n" +
           kBetaHunk},
      {"git diff after blank lines",
       "\n\ndiff --git a/words.txt b/words.txt\n--- a/words.txt\n+++ b/words.txt\n" + kBetaHunk + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("words.txt", kWordsFile);
    EXPECT_EQ(apply("words.txt", c.patch)["summary"], "patched words.txt");
    EXPECT_EQ(read("words.txt"), kWordsPatched);
  }
}

// Most models strip the single blank of an empty context line; git reads
// the empty line as that context line, and so does the tool.
TEST_F(PatchTools, AnEmptyContextLineMaySendItsBlankOrNot) {
  const std::string text = "int a;\n\nint b;\n\nint c;\n";
  for (const std::string empty : {" \n", "\n"}) {
    SCOPED_TRACE(empty == "\n" ? "empty line" : "single blank");
    write("f.c", text);
    const std::string patch =
        "@@ -1,5 +1,5 @@\n int a;\n" + empty + "-int b;\n+long b;\n" + empty + " int c;\n";
    EXPECT_EQ(apply("f.c", patch)["summary"], "patched f.c");
    EXPECT_EQ(read("f.c"), "int a;\n\nlong b;\n\nint c;\n");
  }
  // As the hunk's last line, and with empty lines after the patch as well,
  // it is still the empty context line the hunk's counts ask for.
  for (const std::string tail : {"\n", "\n\n", "\n\n\n"}) {
    SCOPED_TRACE(tail.size());
    write("f.c", text);
    EXPECT_EQ(apply("f.c", "@@ -2,3 +2,3 @@\n \n-int b;\n+long b;\n" + tail)["summary"], "patched f.c");
    EXPECT_EQ(read("f.c"), "int a;\n\nlong b;\n\nint c;\n");
  }
}

TEST_F(PatchTools, PatchTextsThatAreRefusedLeaveTheFileAlone) {
  const std::string not_a_patch = "patch must be a unified diff or hunk body containing @@ markers";
  struct Case {
    const char* name;
    std::string patch;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", not_a_patch},
      {"blanks only", " \n\t\n", not_a_patch},
      {"no hunk marker", "-beta\n+BETA\n", not_a_patch},
      // Only empty lines go at the end: a line of blanks after the hunk
      // could be one of its lines, so it stays and is one line too many.
      {"line of blanks after the hunk", kBetaHunk + "   \n", "parse unified diff patch"},
      {"tab after the hunk", kBetaHunk + "\t", "parse unified diff patch"},
      // Only blank lines go at the start: indentation of the first line
      // stays, so the hunk header is not one.
      {"indented hunk header", "  " + kBetaHunk, "parse unified diff patch"},
      // One patch is one file.
      {"two files as git prints them",
       "diff --git a/words.txt b/words.txt\nindex 1..2 100644\n--- a/words.txt\n+++ b/words.txt\n" +
           kBetaHunk +
           "diff --git a/other.txt b/other.txt\nindex 3..4 100644\n--- a/other.txt\n+++ b/other.txt\n" +
           kBetaHunk,
       "parse unified diff patch"},
      // The tool's header goes in front of everything, so the note lands
      // between the header and the hunk.
      {"text before the first hunk", "fix the second word\n" + kBetaHunk, "parse unified diff patch"},
      {"counts disagree", "@@ -1,3 +1,3 @@\n alpha\n-beta\n+BETA\n", "parse unified diff patch"},
      // A marked line is the last of its file: joined to the next line it
      // would make one line of two.
      {"marker of a missing line ending before more lines",
       "@@ -1,3 +1,3 @@\n alpha\n-beta\n+BETA\n\\ No newline at end of file\n gamma\n",
       "parse unified diff patch"},
  };
  write("words.txt", kWordsFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(apply("words.txt", c.patch)), c.error);
    EXPECT_EQ(read("words.txt"), kWordsFile);
  }
  EXPECT_EQ(error_of(call_text("apply_patch", R"({"path": "words.txt"})")),
            R"(parse apply_patch arguments: {"path": "words.txt"})");
}

// Hunks are placed one after the other wherever they fit, as git places
// them: their order and header ranges do not matter, and a hunk over lines
// that an earlier one changed is refused for that reason.
TEST_F(PatchTools, HunksArePlacedInTurnAndOverlapsAreNamed) {
  write("words.txt", kWordsFile);
  EXPECT_EQ(apply("words.txt", "@@ -3 +3 @@\n-gamma\n+GAMMA\n@@ -1 +1 @@\n-alpha\n+ALPHA\n")["summary"],
            "patched words.txt");
  EXPECT_EQ(read("words.txt"), "ALPHA\nbeta\nGAMMA\ndelta\n");

  write("words.txt", kWordsFile);
  // Made for a file with two lines fewer: the header ranges overlap.
  EXPECT_EQ(apply("words.txt",
                  "@@ -1,3 +1,3 @@\n alpha\n-beta\n+BETA\n gamma\n@@ -2 +2 @@\n-delta\n+DELTA\n")["ok"],
            true);
  EXPECT_EQ(read("words.txt"), "alpha\nBETA\ngamma\nDELTA\n");

  write("words.txt", kWordsFile);
  EXPECT_EQ(
      apply("words.txt", "@@ -1,2 +1,2 @@\n-alpha\n+ALPHA\n beta\n@@ -2,2 +2,2 @@\n-beta\n+BETA\n gamma\n"),
      nlohmann::json(
          {{"details",
            {{"hint", "Merge hunks that share lines into one hunk, or send them as separate patches."},
             {"hunk", "error applying hunk #2"},
             {"path", "words.txt"}}},
           {"ok", false},
           {"summary", "patch hunk #2 overlaps lines that hunk #1 changed"},
           {"tool", "apply_patch"}}));
  EXPECT_EQ(read("words.txt"), kWordsFile);
}

// What git's header asks beyond lines is refused by name before the file is
// read, with nothing written: neither tool renames, copies, deletes, changes
// a mode or patches links or binary files.
TEST_F(PatchTools, GitHeadersAskingForMoreThanLinesAreRefusedByName) {
  write("words.txt", kWordsFile);
  write("other.txt", kWordsFile);
  struct Case {
    const char* name;
    std::string path;
    std::string patch;
    std::string summary;
    std::string hint;
  };
  const std::string lines_only = "Send the changes to the file's lines alone, as hunks.";
  const Case cases[] = {
      {"rename", "new.txt",
       "diff --git a/words.txt b/new.txt\nsimilarity index 100%\nrename from words.txt\nrename to new.txt\n",
       "patch renames words.txt to new.txt, which apply_patch does not do",
       "Use rename_file to rename the file, then patch its lines. " + lines_only},
      {"copy with changes", "words.txt",
       "diff --git a/words.txt b/copy.txt\nsimilarity index 80%\ncopy from words.txt\ncopy to copy.txt\n--- "
       "a/words.txt\n+++ b/copy.txt\n" +
           kBetaHunk,
       "patch copies words.txt to copy.txt, which apply_patch does not do",
       "Write the copy with write_file, then patch its lines. " + lines_only},
      {"deletion", "words.txt",
       "diff --git a/words.txt b/words.txt\ndeleted file mode 100644\n--- a/words.txt\n+++ /dev/null\n@@ "
       "-1,4 "
       "+0,0 @@\n-alpha\n-beta\n-gamma\n-delta\n",
       "patch deletes the file, which apply_patch does not do", "Use delete_file to delete the file."},
      {"mode change", "words.txt", "diff --git a/words.txt b/words.txt\nold mode 100644\nnew mode 100755\n",
       "patch changes the file's mode from 100644 to 100755, which apply_patch does not do", lines_only},
      {"link", "words.txt",
       "diff --git a/words.txt b/words.txt\nindex 1..2 120000\n--- a/words.txt\n+++ b/words.txt\n" +
           kBetaHunk,
       "patch changes a symbolic link, which apply_patch does not do", lines_only},
      {"binary", "words.txt",
       "diff --git a/words.txt b/words.txt\nindex 1..2 100644\nBinary files a/words.txt and b/words.txt "
       "differ\n",
       "patch changes a binary file, which apply_patch does not do",
       "Binary files cannot be patched; write text files with write_file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply(c.path, c.patch), nlohmann::json({{"details", {{"hint", c.hint}, {"path", c.path}}},
                                                      {"ok", false},
                                                      {"summary", c.summary},
                                                      {"tool", "apply_patch"}}));
    EXPECT_EQ(entries_of(root), (std::vector<std::string>{"other.txt", "words.txt"}));
    EXPECT_EQ(read("words.txt"), kWordsFile);
  }
  // Under the other tool, nothing of the call is written either.
  const nlohmann::json multi =
      call("apply_multi_patch",
           {{"patches",
             {patch_entry("other.txt", kBetaHunk),
              patch_entry("words.txt",
                          "diff --git a/words.txt b/words.txt\nold mode 100644\nnew mode 100755\n")}}});
  EXPECT_EQ(multi["summary"],
            "patch changes the file's mode from 100644 to 100755, which apply_multi_patch does not do");
  EXPECT_EQ(read("other.txt"), kWordsFile);
  EXPECT_EQ(entries_of(root), (std::vector<std::string>{"other.txt", "words.txt"}));
}

TEST_F(PatchTools, ADiffWithoutHunksRewritesTheFileUnchanged) {
  write("words.txt", kWordsFile);
  EXPECT_EQ(apply("words.txt", "--- a/words.txt\n+++ b/words.txt\n")["summary"], "patched words.txt");
  EXPECT_EQ(read("words.txt"), kWordsFile);
}

TEST_F(PatchTools, ModificationTimeCheck) {
  write("words.txt", kWordsFile);
  set_mtime_ms(file("words.txt"), std::chrono::milliseconds(1'700'000'000'700));
  const std::uint64_t secs = 1'700'000'000;
  for (const std::uint64_t sent : {secs - 1, secs + 1}) {
    EXPECT_EQ(apply("words.txt", kBetaHunk, sent),
              nlohmann::json({{"details",
                               {{"current_mtime_secs", secs},
                                {"expected_mtime_secs", sent},
                                {"hint", "Re-read the file before patching to get the latest content."},
                                {"path", "words.txt"}}},
                              {"ok", false},
                              {"summary", "file was modified externally since last read"},
                              {"tool", "apply_patch"}}));
    EXPECT_EQ(read("words.txt"), kWordsFile);
  }
  // The fraction of a second does not count.
  EXPECT_EQ(apply("words.txt", kBetaHunk, secs)["ok"], true);
  EXPECT_EQ(read("words.txt"), kWordsPatched);

  // A file that is not there is not stale: it fails at the read.
  const nlohmann::json missing = apply("missing.txt", kBetaHunk, secs);
  EXPECT_EQ(error_of(missing), "read " + file("missing.txt").string());
}

TEST_F(PatchTools, FilesThatCannotBeReadAsText) {
  write("latin1.txt", "caf\xE9\n");
  EXPECT_EQ(error_of(apply("latin1.txt", "@@ -1 +1 @@\n-caf\n+cafe\n")),
            "read " + file("latin1.txt").string());
  stdfs::create_directory(file("dir"));
  EXPECT_EQ(error_of(apply("dir", kBetaHunk)), "read " + file("dir").string());
  EXPECT_EQ(error_of(apply("../outside.txt", kBetaHunk)),
            "path '../outside.txt' escapes the workspace '" + root.string() + "'");
}

TEST_F(PatchTools, AMismatchShowsTheFirstHunkAndTheFileAtItsStart) {
  write("words.txt", kWordsFile);
  struct Case {
    const char* name;
    std::string patch;
    std::string hunk;
    std::vector<std::string> expected_context;
    std::vector<std::string> actual_at_location;
  };
  const Case cases[] = {
      {"stale context",
       "@@ -2,3 +2,3 @@\n beta\n-GAMMA\n+gamma2\n delta\n",
       "error applying hunk #1",
       {" beta\n", " GAMMA\n", " delta\n"},
       {"beta", "gamma", "delta"}},
      {"second hunk fails",
       "@@ -1,2 +1,2 @@\n-alpha\n+ALPHA\n beta\n@@ -4 +4 @@\n-DELTA\n+delta2\n",
       "error applying hunk #2",
       {" alpha\n", " beta\n"},
       {"alpha", "beta", "gamma"}},
      {"one context line shows three",
       "@@ -2 +2,2 @@\n betta\n+new\n",
       "error applying hunk #1",
       {" betta\n"},
       {"beta", "gamma", "delta"}},
      {"start past the end", "@@ -9 +9,2 @@\n omega\n+new\n", "error applying hunk #1", {" omega\n"}, {}},
      {"start 0 counts as 1",
       "@@ -0,0 +1 @@\n+new\n@@ -3 +4 @@\n-x\n+y\n",
       "error applying hunk #2",
       {},
       {"alpha", "beta", "gamma"}},
      {"file ends first",
       "@@ -3,2 +3,2 @@\n gamma\n-epsilon\n+zeta\n",
       "error applying hunk #1",
       {" gamma\n", " epsilon\n"},
       {"gamma", "delta"}},
      {"differs only by a trailing blank",
       "@@ -1,2 +1,2 @@\n alpha \n-beta\n+BETA\n",
       "error applying hunk #1",
       {" alpha \n", " beta\n"},
       {"alpha", "beta", "gamma"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json expected = {
        {"details",
         {{"actual_at_location", c.actual_at_location},
          {"expected_context", c.expected_context},
          {"hint",
           "Re-read the file to get current content, then regenerate the patch with matching "
           "context lines."},
          {"hunk", c.hunk},
          {"path", "words.txt"}}},
        {"ok", false},
        {"summary", "patch context lines do not match the actual file content"},
        {"tool", "apply_patch"}};
    EXPECT_EQ(apply("words.txt", c.patch), expected);
    EXPECT_EQ(read("words.txt"), kWordsFile);
  }
}

// The history hands the model the first 16000 bytes of a result: a large
// refused patch is written verdict first, so that the cut still says that it
// failed, why and what to do; the lists it shows come after.
TEST_F(PatchTools, ALargeRefusedPatchSaysItsVerdictFirst) {
  std::string file_text;
  std::string hunk;
  for (int i = 0; i < 2000; ++i) {
    file_text += "line " + std::to_string(i) + "\n";
    hunk += " stale line " + std::to_string(i) + "\n";
  }
  write("big.txt", file_text);
  const ToolRunResult result =
      run("apply_patch", patch_entry("big.txt", "@@ -1,2001 +1,2001 @@\n" + hunk + "-x\n+y\n").dump());
  ASSERT_GT(result.content.size(), session::kToolResultKeptBytes);
  const std::string kept = result.content.substr(0, session::kToolResultKeptBytes);
  EXPECT_TRUE(
      kept.starts_with("{\n  \"ok\": false,\n  \"summary\": \"patch context lines do not match the actual "
                       "file content\",\n  \"tool\": \"apply_patch\",\n  \"details\": {\n    \"hint\": "
                       "\"Re-read the file"))
      << kept.substr(0, 300);
  EXPECT_LT(kept.find("\"hunk\""), kept.find("\"actual_at_location\""));
  // The same result, read back, is what it always was.
  const nlohmann::json content = nlohmann::json::parse(result.content);
  EXPECT_EQ(content["details"]["expected_context"].size(), 2001u);
  EXPECT_EQ(
      content["details"]["hint"],
      "Re-read the file to get current content, then regenerate the patch with matching context lines.");
  EXPECT_EQ(read("big.txt"), file_text);

  // A result short enough to be kept whole keeps its keys in byte order.
  const ToolRunResult small = run("apply_patch", patch_entry("big.txt", "@@ -1 +1 @@\n-nope\n+yes\n").dump());
  EXPECT_TRUE(small.content.starts_with("{\n  \"details\": {\n    \"actual_at_location\""))
      << small.content.substr(0, 100);
}

TEST_F(PatchTools, CarriageReturnsAreKeptAndMustBeMatched) {
  const std::string crlf = "alpha\r\nbeta\r\ngamma\r\n";
  write("dos.txt", crlf);
  const nlohmann::json mismatch = apply("dos.txt", kBetaHunk);
  EXPECT_EQ(mismatch["summary"], "patch context lines do not match the actual file content");
  // The lines shown lose their carriage returns with their line feeds.
  EXPECT_EQ(mismatch["details"]["actual_at_location"], nlohmann::json({"alpha", "beta", "gamma"}));
  EXPECT_EQ(read("dos.txt"), crlf);

  // The last line of the patch keeps its carriage return like every other
  // line, whether the patch text ends after it or after empty lines.
  EXPECT_EQ(apply("dos.txt", "@@ -1,3 +1,3 @@\r\n alpha\r\n-beta\r\n+BETA\r\n gamma\r\n")["ok"], true);
  EXPECT_EQ(read("dos.txt"), "alpha\r\nBETA\r\ngamma\r\n");
  EXPECT_EQ(apply("dos.txt", "@@ -2,2 +2,3 @@\r\n BETA\r\n-gamma\r\n+GAMMA\r\n+delta\r\n\r\n\r\n")["ok"],
            true);
  EXPECT_EQ(read("dos.txt"), "alpha\r\nBETA\r\nGAMMA\r\ndelta\r\n");
}

// The last line of a patch is content to the last character: blanks, a tab
// or a carriage return at its end, or a single blank standing for an empty
// line of the file, are written or matched as they are.
TEST_F(PatchTools, TheLastLineOfThePatchIsKeptWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::string patch;
    std::string want;
  };
  const Case cases[] = {
      {"added line ending in blanks", "a\nb\n", "@@ -2 +2,2 @@\n b\n+c  ", "a\nb\nc  \n"},
      {"added line ending in a tab", "a\nb\n", "@@ -2 +2,2 @@\n b\n+c\t\n", "a\nb\nc\t\n"},
      {"added line of indentation only", "{\n  a();\n", "@@ -2 +2,2 @@\n   a();\n+    \n",
       "{\n  a();\n    \n"},
      {"added line ending in a carriage return", "a\r\nb\r\n", "@@ -2 +2,2 @@\n b\r\n+c\r\n",
       "a\r\nb\r\nc\r\n"},
      {"empty last context line", "a\nb\n\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n \n", "a\nB\n\nc\n"},
      {"empty last context line, blank lines after it", "a\nb\n\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n \n\n\n",
       "a\nB\n\nc\n"},
      // Without context the removed line alone says which line goes: the
      // one of blanks, not an empty one further on.
      {"removed line of blanks, no context", "a\n  \nb\n\nc\n", "@@ -2 +1,0 @@\n-  \n", "a\nb\n\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("f.txt", c.text);
    EXPECT_EQ(apply("f.txt", c.patch)["summary"], "patched f.txt");
    EXPECT_EQ(read("f.txt"), c.want);
  }
}

// A hunk with context before its change and none after was made at the
// end of the file: it goes there, or nowhere, even when the file changed
// since and its context lines also stand where its header points.
TEST_F(PatchTools, AHunkMadeAtTheEndOfTheFileKeepsToTheEnd) {
  const std::string appended = "@@ -3,2 +3,3 @@\n   return 0;\n }\n+// end\n";
  const std::string grown_above = "int z() {\n  return 0;\n}\nint a() {\n  return 0;\n}\n";
  write("a.c", grown_above);
  EXPECT_EQ(apply("a.c", appended)["ok"], true);
  EXPECT_EQ(read("a.c"), grown_above + "// end\n");

  const std::string grown_below = "int a() {\n  return 0;\n}\nint b() {\n  return 0;\n}\nint c;\n";
  write("a.c", grown_below);
  EXPECT_EQ(apply("a.c", appended)["summary"], "patch context lines do not match the actual file content");
  EXPECT_EQ(read("a.c"), grown_below);
}

TEST_F(PatchTools, TheLastLineKeepsOrChangesItsMissingLineFeed) {
  write("words.txt", "alpha\nbeta");
  EXPECT_EQ(apply("words.txt",
                  "@@ -1,2 +1,2 @@\n alpha\n-beta\n\\ No newline at end of file\n+BETA\n"
                  "\\ No newline at end of file\n")["ok"],
            true);
  EXPECT_EQ(read("words.txt"), "alpha\nBETA");
  EXPECT_EQ(apply("words.txt", "@@ -2 +2,2 @@\n-BETA\n\\ No newline at end of file\n+BETA\n+gamma\n")["ok"],
            true);
  EXPECT_EQ(read("words.txt"), "alpha\nBETA\ngamma\n");
  // Removing every line leaves an empty file, not a missing one.
  EXPECT_EQ(apply("words.txt", "@@ -1,3 +0,0 @@\n-alpha\n-BETA\n-gamma\n")["ok"], true);
  EXPECT_TRUE(stdfs::exists(file("words.txt")));
  EXPECT_EQ(read("words.txt"), "");
}

TEST_F(PatchTools, APatchedFileKeepsItsPermissionBits) {
  using stdfs::perms;
  for (const perms mode :
       {perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
        perms::owner_read | perms::owner_write}) {
    write("run.sh", kWordsFile);
    stdfs::permissions(file("run.sh"), mode);
    EXPECT_EQ(apply("run.sh", kBetaHunk)["ok"], true);
    EXPECT_EQ(stdfs::status(file("run.sh")).permissions(), mode);
    stdfs::remove(file("run.sh"));
  }
}

TEST_F(PatchTools, TheFirstPatchIsBackedUpAndFailedCallsMakeNoBackup) {
  write("words.txt", kWordsFile);
  const auto mode = stdfs::perms::owner_all;
  stdfs::permissions(file("words.txt"), mode);
  apply("words.txt", "@@ -1 +1 @@\n-nope\n+yes\n");
  apply("words.txt", kBetaHunk, whole_mtime_secs(file("words.txt")) + 1);
  apply("words.txt", "@@ -1,2 +1,2 @@\n-alpha\n");
  // No backup and no temporary file.
  EXPECT_EQ(entries_of(root), std::vector<std::string>{"words.txt"});

  EXPECT_EQ(apply("words.txt", kBetaHunk)["ok"], true);
  EXPECT_EQ(apply("words.txt", "@@ -4 +4 @@\n-delta\n+DELTA\n")["ok"], true);
  EXPECT_EQ(entries_of(root), (std::vector<std::string>{"words.txt", "words.txt.kelvane.bak"}));
  EXPECT_EQ(read("words.txt.kelvane.bak"), kWordsFile);
  EXPECT_EQ(stdfs::status(file("words.txt.kelvane.bak")).permissions(), mode);
}

TEST_F(PatchTools, MultiPatchWritesEveryFileOrNone) {
  write("a.txt", kWordsFile);
  write("b/b.txt", kWordsFile);
  const std::uint64_t b_time = whole_mtime_secs(file("b/b.txt"));
  EXPECT_EQ(call("apply_multi_patch", {{"patches",
                                        {patch_entry("a.txt", kBetaHunk),
                                         patch_entry("b/b.txt", "@@ -4 +4 @@\n-delta\n+DELTA\n", b_time)}}}),
            nlohmann::json::parse(
                R"({"details": {"paths": ["a.txt", "b/b.txt"]}, "ok": true, "summary": "patched 2 files",
                            "tool": "apply_multi_patch"})"));
  EXPECT_EQ(read("a.txt"), kWordsPatched);
  EXPECT_EQ(read("b/b.txt"), "alpha\nbeta\ngamma\nDELTA\n");
  EXPECT_EQ(read("a.txt.kelvane.bak"), kWordsFile);
  EXPECT_EQ(read("b/b.txt.kelvane.bak"), kWordsFile);

  write("a.txt", kWordsFile);
  write("b/b.txt", kWordsFile);
  write("c.txt", kWordsFile);
  const std::uint64_t c_time = whole_mtime_secs(file("c.txt"));
  const nlohmann::json good = patch_entry("a.txt", kBetaHunk);
  const nlohmann::json good_b = patch_entry("b/b.txt", kBetaHunk);
  struct Case {
    const char* name;
    nlohmann::json patches;
    std::string summary;
    std::string path;
  };
  const Case cases[] = {
      {"third entry stale",
       {good, good_b, patch_entry("c.txt", kBetaHunk, c_time + 1)},
       "file was modified externally since last read",
       "c.txt"},
      {"second entry does not fit",
       {good, patch_entry("b/b.txt", "@@ -1 +1 @@\n-x\n+y\n"), good},
       "patch context lines do not match the actual file content",
       "b/b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json result = call("apply_multi_patch", {{"patches", c.patches}});
    EXPECT_EQ(result["tool"], "apply_multi_patch");
    EXPECT_EQ(result["summary"], c.summary);
    EXPECT_EQ(result["details"]["path"], c.path);
    EXPECT_EQ(read("a.txt"), kWordsFile);
    EXPECT_EQ(read("b/b.txt"), kWordsFile);
  }
  struct ErrorCase {
    const char* name;
    nlohmann::json patches;
    std::string error;
  };
  const ErrorCase errors[] = {
      {"no entries", nlohmann::json::array(), "apply_multi_patch requires at least one patch"},
      {"an entry that does not parse",
       {good, patch_entry("b/b.txt", "@@ -1,2 +1,2 @@\n-beta\n")},
       "parse unified diff patch"},
      {"a missing file", {good, patch_entry("nope.txt", kBetaHunk)}, "read " + file("nope.txt").string()},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call("apply_multi_patch", {{"patches", c.patches}})), c.error);
    EXPECT_EQ(read("a.txt"), kWordsFile);
  }
}

TEST_F(PatchTools, MultiPatchEntriesForOneFileBothApplyToItsOldText) {
  write("a.txt", kWordsFile);
  const nlohmann::json result =
      call("apply_multi_patch",
           {{"patches",
             {patch_entry("a.txt", kBetaHunk), patch_entry("a.txt", "@@ -3 +3 @@\n-gamma\n+GAMMA\n")}}});
  EXPECT_EQ(result["summary"], "patched 2 files");
  EXPECT_EQ(result["details"]["paths"], nlohmann::json({"a.txt", "a.txt"}));
  EXPECT_EQ(read("a.txt"), "alpha\nbeta\nGAMMA\ndelta\n");

  const nlohmann::json one =
      call("apply_multi_patch", {{"patches", {patch_entry("a.txt", "@@ -3 +3 @@\n-GAMMA\n+gamma\n")}}});
  EXPECT_EQ(one["summary"], "patched 1 files");
}

TEST(NormalizePatch, HeaderAndLineFeed) {
  EXPECT_EQ(normalize_patch("src/x.rs", "\n \u00a0\n@@ -1 +1 @@\n-a\n+b\n\n"),
            "--- src/x.rs\n+++ src/x.rs\n@@ -1 +1 @@\n-a\n+b\n\n");
  EXPECT_EQ(normalize_patch("p", "\u2003\n--- a\n+++ b\n\n"), "--- a\n+++ b\n\n");
  // The first line that is not blank and the last line keep every
  // character; the empty lines after it (a lone carriage return among them)
  // stay as empty lines, which the parser reads as the last hunk's empty
  // context lines while its counts ask for them.
  EXPECT_EQ(normalize_patch("p", " @@ -1 +1 @@\n-a\n+b \t"), "--- p\n+++ p\n @@ -1 +1 @@\n-a\n+b \t\n");
  EXPECT_EQ(normalize_patch("p", "--- a\r\n+++ b\r\n \r\n\r\n"), "--- a\r\n+++ b\r\n \r\n\n");
  EXPECT_EQ(normalize_patch("p", "@@ -1 +1 @@\n-a\n+b\n\n\n \n\n"),
            "--- p\n+++ p\n@@ -1 +1 @@\n-a\n+b\n\n\n \n\n");
  EXPECT_EQ(normalize_patch("p", "--- a\n+++ b\n\u00a0"), "--- a\n+++ b\n\u00a0\n");
  EXPECT_EQ(normalize_patch("p", "---"), "---\n");
  EXPECT_EQ(normalize_patch("p", "x @@ y"), "--- p\n+++ p\nx @@ y\n");
  // git's header lines stay in front of its "---" line, for the parser to
  // pass over.
  EXPECT_EQ(normalize_patch(
                "p", "\ndiff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n"),
            "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(normalize_patch("p", "diff --git a/f b/f\nold mode 100644\nnew mode 100755"),
            "diff --git a/f b/f\nold mode 100644\nnew mode 100755\n");
  EXPECT_EQ(testing::error_of([] { normalize_patch("p", "--"); }).full_text(),
            "patch must be a unified diff or hunk body containing @@ markers");
}

TEST(ExtractFailingHunkContext, NoHunksShowNothing) {
  const std::vector<std::string_view> lines = {"a", "b"};
  const auto [expected, actual] = extract_failing_hunk_context({}, lines);
  EXPECT_TRUE(expected.empty());
  EXPECT_TRUE(actual.empty());
}

}  // namespace
}  // namespace kelvane::tools
