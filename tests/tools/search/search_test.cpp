#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/executor_workspace.hpp"

namespace kelvane::tools {
namespace {

namespace stdfs = std::filesystem;
using config::WorkspaceGuard;
using kelvane::testing::write_text;
using Hits = std::vector<std::pair<std::string, std::uint64_t>>;  // path, line

class Search : public kelvane::testing::ExecutorWorkspace {
 protected:
  Search() : home_env_("HOME", home_.path().string()), xdg_env_("XDG_CONFIG_HOME", std::nullopt) {}

  nlohmann::json search(const nlohmann::json& args, WorkspaceGuard guard = WorkspaceGuard::Strict) const {
    const auto result = run("search", args.dump(), guard);
    EXPECT_TRUE(result.ok) << result.content;
    return details(result);
  }

  Hits hits(const nlohmann::json& args, WorkspaceGuard guard = WorkspaceGuard::Strict) const {
    Hits out;
    const nlohmann::json found = search(args, guard);
    for (const auto& m : found.at("matches")) out.emplace_back(m.at("path"), m.at("line"));
    std::sort(out.begin(), out.end());  // walk order is the system's
    return out;
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_;
  kelvane::testing::ScopedEnv xdg_env_;
};

TEST_F(Search, ReportsEachMatchingLineWithItsText) {
  write_text(root / "src/main.rs", "use x;\nfn main() {\n    run();\n}\n");
  const auto result = run("search", R"({"pattern": "fn main("})");
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.summary, "found 1 matches");
  EXPECT_EQ(details(result),
            (nlohmann::json{{"pattern", "fn main("},
                            {"path", ""},
                            {"truncated", false},
                            {"matches", {{{"path", "src/main.rs"}, {"line", 2}, {"text", "fn main() {"}}}}}));
}

struct LineCase {
  const char* pattern;
  std::string text;
  std::vector<std::uint64_t> lines;
};

// Each line is matched alone, without its "\n" and a "\r" before it; the
// ways of finding candidate lines in whole blocks must agree with that.
TEST_F(Search, LinesAreMatchedOneByOne) {
  const LineCase cases[] = {
      {"foo", "a\nfoo\nxfoox\n", {2, 3}},
      {"foo|bar", "bar\nbaz\nfoo\n", {1, 3}},
      {"foo", "FOO\n", {}},
      {"a.c", "abc\na.c\nac\n", {1, 2}},
      {"fn main(", "fn main() {\nfn mainx\n", {1}},
      {"^foo", "foo\nxfoo\n foo\nfoo", {1, 4}},
      {"foo$", "foo\r\nfoo x\r\nxfoo", {1, 3}},
      {"o\\sb", "foo\nbar\nfoo bar\n", {3}},
      {"o[^x]b", "foo\nbar\nfo-bar\n", {3}},
      {"\\bbar\\b", "bar\r\nfoobar\nbar-x\n", {1, 3}},
      {"\\Afoo", "x\nfoo\n", {2}},
      {"a\\z", "ba\r\nab\n", {1}},
      {"(?i)foo", "FOO\nbar\n", {1}},
      {"[^x]", "x\n\nxy\n", {3}},
      {"", "a\n\nb", {1, 2, 3}},
      {"\\r", "a\r\nb\rc\nd\r", {2, 3}},
      {"\\n", "a\nb\n", {}},
      {"caf\xC3\xA9", "caf\xC3\xA9\ncafe\n", {1}},
      {"x+y", "no\nxxy\n", {2}},
      {"^$", "a\n\nb\n\n", {2, 4}},
      // An empty file has no lines, as rg and read_file see it.
      {"^$", "", {}},
      {".*", "", {}},
      {"", "", {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    write_text(root / "f.txt", c.text);
    Hits expected;
    for (const auto line : c.lines) expected.emplace_back("f.txt", line);
    EXPECT_EQ(hits({{"pattern", c.pattern}}), expected);
  }
}

TEST_F(Search, LineNumbersCountAcrossBlocks) {
  std::string text;
  for (int i = 1; i <= 200000; ++i)
    text += i % 50000 == 0 ? "needle " + std::to_string(i) + "\n" : "hay hay\n";
  write_text(root / "big.txt", text);
  const Hits expected = {{"big.txt", 50000}, {"big.txt", 100000}, {"big.txt", 150000}, {"big.txt", 200000}};
  EXPECT_EQ(hits({{"pattern", "needle"}}), expected);
  EXPECT_EQ(hits({{"pattern", "ne+dle \\d+$"}}), expected);
}

TEST_F(Search, LimitsCapTheMatchesAndTheirText) {
  std::string text;
  for (int i = 0; i < 700; ++i) text += "match\n";
  write_text(root / "many.txt", text);
  const auto capped = search({{"pattern", "match"}, {"limit", 5000}});
  EXPECT_EQ(capped.at("matches").size(), 500u);
  EXPECT_EQ(capped.at("truncated"), true);
  EXPECT_EQ(search({{"pattern", "match"}}).at("matches").size(), 50u);
  const auto three = search({{"pattern", "match"}, {"limit", 3}});
  EXPECT_EQ(three.at("matches").back().at("line"), 3);

  config::RuntimeConfig settings;
  settings.max_tool_output_bytes = 8;  // 4 bytes of each line: the cut falls inside the "é"
  write_text(root / "many.txt",
             "abc\xC3\xA9"
             "def\n");
  const auto result = run_with(settings, "search", R"({"pattern": "def"})");
  EXPECT_EQ(details(result).at("matches").at(0).at("text"), "abc" + std::string(kTruncationMarker));
}

TEST_F(Search, FilesThatAreNotTextAndSkippedDirectoriesArePassedOver) {
  write_text(root / "a.txt", "needle\n");
  write_text(root / "bin.dat", "needle\n\xFF\n");
  std::string late(3 * 1024 * 1024, 'x');
  write_text(root / "late.dat", "needle\n" + late + "\n\xC3");  // invalid only at its very end
  write_text(root / "node_modules/m/i.js", "needle\n");
  write_text(root / "sub/b.txt", "needle\n");
  EXPECT_EQ(hits({{"pattern", "needle"}}), (Hits{{"a.txt", 1}, {"sub/b.txt", 1}}));
  // Named as the base, a file is searched alone.
  EXPECT_EQ(hits({{"pattern", "needle"}, {"path", "sub/b.txt"}}), (Hits{{"sub/b.txt", 1}}));
  EXPECT_EQ(hits({{"pattern", "needle"}, {"path", "node_modules"}}), (Hits{{"node_modules/m/i.js", 1}}));
}

TEST_F(Search, TheToolsBackupsAreNotSearched) {
  write_text(root / "src/main.rs", "needle\n");
  write_text(root / "src/main.rs.kelvane.bak", "needle\n");
  write_text(root / "Makefile..kelvane.bak", "needle\n");
  EXPECT_EQ(hits({{"pattern", "needle"}}), (Hits{{"src/main.rs", 1}}));
  EXPECT_EQ(hits({{"pattern", "needle"}, {"path", "src"}}), (Hits{{"src/main.rs", 1}}));
}

TEST_F(Search, PipesAndDevicesNeverStallTheSearch) {
  write_text(root / "a.txt", "needle\n");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", root / "zero");
  stdfs::create_symlink("/dev/stdin", root / "stdin");
  EXPECT_EQ(hits({{"pattern", "needle"}}, WorkspaceGuard::Off), (Hits{{"a.txt", 1}}));
}

// A link inside the workspace whose target lies outside must not show the
// target's lines under the guard "strict".
TEST_F(Search, LinksLeavingTheWorkspaceAreNotReadUnderStrict) {
  write_text(outside / "secret.txt", "needle outside\n");
  write_text(outside / "dir/deep.txt", "needle outside\n");
  write_text(root / "inside.txt", "needle inside\n");
  stdfs::create_symlink(outside / "secret.txt", root / "to-secret");
  stdfs::create_symlink(root / "to-secret", root / "chain");  // inside, then out
  stdfs::create_symlink(outside / "dir", root / "to-dir");
  stdfs::create_symlink(root / "inside.txt", root / "to-inside");
  stdfs::create_symlink(root / "missing", root / "dangling");
  EXPECT_EQ(hits({{"pattern", "needle"}}), (Hits{{"inside.txt", 1}, {"to-inside", 1}}));
  EXPECT_EQ(hits({{"pattern", "needle"}}, WorkspaceGuard::Off),
            (Hits{{"chain", 1}, {"inside.txt", 1}, {"to-inside", 1}, {"to-secret", 1}}));
}

TEST_F(Search, PathsAreShownWithReplacementsForBytesThatAreNotUtf8) {
  write_text(root / "bad\xFFname.txt", "needle\n");
  EXPECT_EQ(hits({{"pattern", "needle"}}), (Hits{{"bad\xEF\xBF\xBDname.txt", 1}}));
}

TEST_F(Search, APatternThatCannotCompileEvenEscapedIsAnError) {
  // Unbalanced, and as plain text larger than the engine takes.
  const std::string pattern = "(" + std::string(1024 * 1024, 'a');
  const auto result = run("search", nlohmann::json{{"pattern", pattern}}.dump());
  EXPECT_EQ(error_of_call(result), "compile search pattern '" + pattern + "'");
}

// Lines longer than what is held whole are matched window by window; the
// answers must be those of matching the whole line.
TEST_F(Search, LinesTooLongToHoldAreMatchedExactly) {
  const std::size_t long_size = 17 * 1024 * 1024;  // past the 8 MiB held whole, in three windows
  std::string line(long_size, 'a');
  // Near where the first window ends (a held block of 8 MiB and a read).
  line.replace(8 * 1024 * 1024 + 256 * 1024 - 4, 6, "needle");
  write_text(root / "long.txt", "first\n" + line + "\nlast b\n");
  const struct LongCase {
    const char* pattern;
    std::vector<std::uint64_t> lines;
  } cases[] = {
      {"needle", {2}}, {"ne+dle", {2}},         {"^a+", {2}},
      {"a+$", {2}},    {"^a+needlea+$", {2}},   {"b", {3}},
      {"x\\d+y", {}},  {"a{3}b", {}},           {"needle.*last", {}},
      {"^needle", {}}, {"st\\s*b$|^f", {1, 3}},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    Hits expected;
    for (const auto l : c.lines) expected.emplace_back("long.txt", l);
    EXPECT_EQ(hits({{"pattern", c.pattern}}), expected);
  }
  // The long line's text is cut like any other.
  const auto text = search({{"pattern", "needle"}}).at("matches").at(0).at("text").get<std::string>();
  EXPECT_EQ(text, std::string(65536, 'a') + std::string(kTruncationMarker));

  // A long line that is not valid UTF-8 at its end takes the whole file out.
  write_text(root / "long.txt", "needle\n" + std::string(long_size, 'a') + "\xC3");
  EXPECT_EQ(hits({{"pattern", "needle"}}), Hits{});
}

}  // namespace
}  // namespace kelvane::tools
