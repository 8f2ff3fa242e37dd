/*
 * Exercises the code map from its smallest parts up to the stored artifact: matching symbol lines,
 * choosing source files, sampling a repository, finding the context handles of earlier sessions,
 * probing for language servers and finally the build that joins them. The tests lay out small
 * trees on disk and compare what comes back with exact lists. A sample's file list is sorted while
 * its symbols follow the order of reading, so tests that compare whole symbol lists sort them
 * first. The build tests take their settings from a home whose paths lie in a temporary directory.
 */
#include "agentic/code_map/code_map.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/app_paths.hpp"
#include "state/artifact_store.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/walk_tree.hpp"

namespace kelvane::agentic {
namespace {

namespace stdfs = std::filesystem;
using testing::WalkTree;

TEST(SymbolPattern, MatchesAsTheRegularExpressionDoes) {
  struct Case {
    std::string line;
    std::optional<SymbolMatch> expected;
  };
  // The name is simply the identifier after the keyword, so `let mut total` yields `mut` and
  // `const fn limit` yields `fn`. A leading `pub` and white space are skipped, but `pub(crate)`,
  // `export` and `async` stop the match. White space must follow the keyword, which rules out
  // `fnord`, and a name may not begin with a digit.
  const Case cases[] = {
      {"pub struct Config {", SymbolMatch{"struct", "Config"}},
      {"let mut total = 0;", SymbolMatch{"let", "mut"}},
      {"pub const fn limit()", SymbolMatch{"const", "fn"}},
      {"def load(path):", SymbolMatch{"def", "load"}},
      {"    fn nested_2(x: u8)", SymbolMatch{"fn", "nested_2"}},
      {"function render() {", SymbolMatch{"function", "render"}},
      {"export function x() {", std::nullopt},
      {"class _Widget:", SymbolMatch{"class", "_Widget"}},
      {"type\tAlias = u8;", SymbolMatch{"type", "Alias"}},
      {"pub  \t enum Kind", SymbolMatch{"enum", "Kind"}},
      // Unicode white space counts as \s: a no-break space and an
      // ideographic space.
      {"\xc2\xa0"
       "fn\xe3\x80\x80wide()",
       SymbolMatch{"fn", "wide"}},
      {"pub(crate) fn run()", std::nullopt},
      {"async def main():", std::nullopt},
      {"func main() {", std::nullopt},
      {"impl<T> Trait for T", std::nullopt},
      {"fn 1bad()", std::nullopt},
      {"fnord x", std::nullopt},
      {"pub", std::nullopt},
      {"publet x", std::nullopt},
      {"", std::nullopt},
      {"const", std::nullopt},
      {"const \xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(match_symbol_line(c.line), c.expected);
  }
  // The table does not look at the pattern text itself. This check fails when the text grows or
  // shrinks, though not when one character is swapped for another.
  EXPECT_EQ(kSymbolPattern.size(), 101u);
}

TEST(SymbolSource, GoesByTheExactExtension) {
  // What counts is the part after the last dot of the final path component, compared with its
  // case: `x.y.rs` and `..rs` qualify, while `.rs` is a name without an extension, `a.RS` differs
  // in case and `dir.rs/x` has its dot in a directory.
  for (const char* yes : {"a.rs", "dir/b.ts", "c.tsx", "d.js", "e.jsx", "f.py", "g.go", "x.y.rs", "..rs"}) {
    EXPECT_TRUE(is_symbol_source(yes)) << yes;
  }
  for (const char* no : {".rs", "a.RS", "a.rs.bak", "Makefile", "a.", "rs", "a.pyc", "dir.rs/x"}) {
    EXPECT_FALSE(is_symbol_source(no)) << no;
  }
}

std::vector<std::string> sampled_names(const RepositorySample& sample) { return sample.files; }

TEST(SampleRepository, ListsWhatGitListsWithoutGeneratedDirectories) {
  WalkTree tree;
  tree.git_init();
  // `*.log` leaves out app.log, the later `!keep.log` brings keep.log back, and the leading slash
  // ties `/out/` to the root.
  tree.write(".gitignore", "*.log\n/out/\n!keep.log\n");
  tree.write("src/lib.rs", "pub fn lib() {}\n");
  tree.write("src/.hidden.py", "def hidden():\n    pass\n");
  tree.write("app.log", "x");
  tree.write("keep.log", "x");
  tree.write("out/artifact.bin", "x");
  tree.write("docs/with space.md", "x");
  tree.write("node_modules/pkg/index.js", "function skipped() {}\n");
  tree.write("web/build/bundle.js", "function skipped() {}\n");
  // This file stays in the listing but adds no symbol, because `func` is not one of the matcher's
  // keywords.
  tree.write("targets/kept.go", "func x() {}\n");
  tree.write("nested/.ignore", "secret.txt\n");
  tree.write("nested/secret.txt", "x");
  // Adding the whole tree makes node_modules and web/build tracked, so their absence from the
  // sample cannot come from git's ignore rules.
  tree.git(tree.root(), {"add", "."});

  const RepositorySample sample = sample_repository(tree.root());
  std::vector<std::string> expected = tree.git_files();
  // Git leaves out what ".ignore" names; the map honours it everywhere.
  std::erase(expected, "nested/secret.txt");
  // Generated directories are never listed, tracked or not.
  std::erase_if(expected, [](const std::string& p) {
    return p.starts_with("node_modules/") || p.starts_with("web/build/");
  });
  EXPECT_EQ(sampled_names(sample), expected);
  EXPECT_TRUE(std::is_sorted(sample.files.begin(), sample.files.end()));

  std::vector<std::string> symbol_files;
  for (const SymbolSummary& s : sample.symbols) symbol_files.push_back(s.path + ":" + s.name);
  std::sort(symbol_files.begin(), symbol_files.end());
  EXPECT_EQ(symbol_files, (std::vector<std::string>{"src/.hidden.py:hidden", "src/lib.rs:lib"}));
}

TEST(SampleRepository, HonoursGitIgnoreFilesOnlyInsideARepository) {
  WalkTree tree;
  tree.write(".gitignore", "skipped-by-git.txt\n");
  tree.write(".ignore", "skipped-always.txt\n");
  tree.write("skipped-by-git.txt", "x");
  tree.write("skipped-always.txt", "x");
  // The same tree is sampled twice. Before git_init the .gitignore has no effect and
  // skipped-by-git.txt is listed; afterwards it drops out, while .ignore applies both times.
  EXPECT_EQ(sample_repository(tree.root()).files,
            (std::vector<std::string>{".gitignore", ".ignore", "skipped-by-git.txt"}));
  tree.git_init();
  EXPECT_EQ(sample_repository(tree.root()).files, (std::vector<std::string>{".gitignore", ".ignore"}));
}

TEST(SampleRepository, ReadsSourceFilesSafely) {
  WalkTree tree;
  tree.write("real.rs", "struct Real;\r\nfn crlf() {}\r\n");
  // A link to a file is read like the file, so link.rs repeats both symbols of real.rs. The link
  // to a directory below is listed by its own name and not entered, so there is no
  // dirlink/inner.py.
  tree.symlink("real.rs", "link.rs");
  tree.mkdir("dir");
  tree.write("dir/inner.py", "def inner(): pass\n");
  tree.symlink("dir", "dirlink");
  // The file is listed but yields no symbols, not even from its plain ASCII second line: one byte
  // that is not UTF-8 rules out the whole file.
  tree.write("latin1.py", "def caf\xe9(): pass\ndef plain(): pass\n");
  // The stray byte in the name comes out as U+FFFD, the three bytes ef bf bd in the expected list.
  tree.write(std::string("bad\xff") + ".txt", "x");
  // An ordinary open of a FIFO for reading waits for a writer, so reading pipe.rs as source would
  // hang the test. It has to be listed by name alone.
  ASSERT_EQ(::mkfifo((tree.root() / "pipe.rs").c_str(), 0600), 0);
  std::string long_file;
  for (int i = 1; i <= 2001; ++i)
    long_file += i == 2000 || i == 2001 ? "fn line" + std::to_string(i) + "()\n" : "\n";
  tree.write("long.go", long_file);

  const RepositorySample sample = sample_repository(tree.root());
  EXPECT_EQ(sample.files,
            (std::vector<std::string>{"bad\xef\xbf\xbd.txt", "dir/inner.py", "dirlink", "latin1.py",
                                      "link.rs", "long.go", "pipe.rs", "real.rs"}));
  std::vector<std::string> found;
  for (const SymbolSummary& s : sample.symbols) {
    found.push_back(s.path + ":" + std::to_string(s.line) + ":" + s.kind + ":" + s.name);
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"dir/inner.py:1:def:inner", "link.rs:1:struct:Real",
                                             "link.rs:2:fn:crlf", "long.go:2000:fn:line2000",
                                             "real.rs:1:struct:Real", "real.rs:2:fn:crlf"}));
}

TEST(SampleRepository, StopsAtItsLimits) {
  WalkTree tree;
  std::string many_symbols;
  for (int i = 0; i < 300; ++i) many_symbols += "fn f" + std::to_string(i) + "() {}\n";
  // Both numbers must stay above the limits they test: if kCodeMapMaxFiles or kCodeMapMaxSymbols
  // is raised, this tree may have to grow too.
  for (int i = 0; i < 520; ++i) tree.write("f" + std::to_string(i) + ".rs", many_symbols);

  const RepositorySample sample = sample_repository(tree.root());
  EXPECT_EQ(sample.files.size(), kCodeMapMaxFiles);
  ASSERT_EQ(sample.symbols.size(), kCodeMapMaxSymbols);
  // The second file read filled the list half-way; nothing else was read.
  EXPECT_EQ(sample.symbols[299].line, 300u);
  EXPECT_EQ(sample.symbols[300].line, 1u);
  EXPECT_EQ(sample.symbols[499].line, 200u);
  EXPECT_NE(sample.symbols[0].path, sample.symbols[300].path);
  for (const SymbolSummary& s : sample.symbols) {
    // The binary search relies on the file list being sorted, which the listing test above checks.
    EXPECT_TRUE(std::binary_search(sample.files.begin(), sample.files.end(), s.path)) << s.path;
  }
}

TEST(SampleRepository, ARootBelowAGeneratedDirectoryListsNothing) {
  WalkTree tree;
  tree.write("build/repo/main.rs", "fn main() {}\n");
  // The rule about generated directories also looks at the path above the root: `build` is a
  // parent here, and that is enough to leave main.rs out.
  const RepositorySample sample = sample_repository(tree.root() / "build" / "repo");
  EXPECT_TRUE(sample.files.empty());
  EXPECT_TRUE(sample.symbols.empty());
}

TEST(ContextHandles, ComeFromSessionsThatMentionTheDirectory) {
  testing::TempDir dir;
  const stdfs::path sessions = dir.path() / "sessions";
  // Writes a session for `cwd` with `handles` context files numbered from 100 + `first`: the call
  // for "b" with 2 and 40 makes ctx_140 and ctx_141. The offset keeps the numbers at three digits,
  // so sorting them as text is sorting them by number.
  auto session = [&](const std::string& id, const std::string& cwd, int handles, int first = 0) {
    testing::write_text(sessions / id / "session.json", R"({"cwd":")" + cwd + R"("})");
    for (int i = first; i < first + handles; ++i) {
      testing::write_text(sessions / id / "contexts" / ("ctx_" + std::to_string(100 + i) + ".json"), "{}");
    }
  };
  session("a", "/work/app", 30);
  session("b", "/work/app2", 2, 40);     // a sibling whose path begins the same way
  session("c", "/work/other", 3, 60);    // another directory
  session("d", "/work/app/sub", 1, 40);  // a subdirectory, sharing an id with "b"
  testing::write_text(sessions / "e" / "notes.txt", "no session.json");
  session("f", "/work/app", 0);  // no contexts directory at all

  // The paths of "b" and "d" both begin with /work/app, so both sessions count, and their common
  // ctx_140 is returned once: 20 + 2 = 22. ctx_160 belongs to "c", which does not mention the
  // directory, and "e" and "f" add nothing.
  const std::vector<std::string> handles = latest_context_handles(sessions, "/work/app");
  // 20 of the 30 of "a", the 2 of "b"; the one of "d" is among them.
  EXPECT_EQ(handles.size(), 22u);
  EXPECT_TRUE(std::is_sorted(handles.begin(), handles.end()));
  EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
  EXPECT_TRUE(std::binary_search(handles.begin(), handles.end(), "ctx_140"));
  EXPECT_FALSE(std::binary_search(handles.begin(), handles.end(), "ctx_160"));

  EXPECT_TRUE(latest_context_handles(dir.path() / "missing", "/work/app").empty());
}

TEST(LspStatus, ProbesTheServersInOrder) {
  EXPECT_EQ(lsp_status(config::LspIndexing::Off), "off");

  testing::TempDir bin;
  // The names are created in the opposite order to the one expected in the status, so the result
  // follows the probe's own order and not that of the directory.
  for (const char* name : {"gopls", "rust-analyzer"}) {
    testing::write_text(bin.path() / name, "#!/bin/sh\nexit 0\n");
    // The stubs need the executable bit to count as installed programs.
    stdfs::permissions(bin.path() / name, stdfs::perms::owner_all);
  }
  {
    // The system directories stay on the path, so the expected text also depends on no further
    // probed server being installed there. The inner block ends this override before the next one
    // is made.
    testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(lsp_status(config::LspIndexing::Auto), "auto: available rust-analyzer, gopls");
  }
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(lsp_status(config::LspIndexing::Auto), "auto: static map only");
}

// Settings whose sessions, profiles and database lie under one temporary directory, so the struct
// must outlive the build that uses them. Probing is off, which makes the language server status
// independent of the machine.
struct MapHome {
  testing::TempDir home;
  config::RuntimeConfig settings;

  MapHome() {
    settings.paths.sessions_dir = home.path() / "sessions";
    settings.paths.repo_profiles_dir = home.path() / "profiles";
    settings.paths.state_db_path = home.path() / "data" / "state.sqlite";
    settings.lsp_indexing = config::LspIndexing::Off;
  }
};

TEST(BuildCodeMap, WalksTheRepositoryAndScopesToTheWorkingDirectory) {
  WalkTree tree;
  tree.git_init();
  tree.write("Cargo.toml", "[package]\nname = \"demo\"\n");
  tree.write("src/main.rs", "fn main() {}\n");
  tree.write("src/sub/mod.rs", "pub struct Inner;\n");
  MapHome home;
  // The path is made canonical because the report's root and the stored scope are compared with it
  // as text, and a temporary directory may itself be reached through a link.
  const stdfs::path cwd = stdfs::canonical(tree.root()) / "src" / "sub";
  testing::write_text(home.settings.paths.sessions_dir / "s1" / "session.json",
                      "{\"cwd\":\"" + cwd.string() + "\"}");
  testing::write_text(home.settings.paths.sessions_dir / "s1" / "contexts" / "ctx_1.json", "{}");

  const CodeMapReport map = build_code_map(home.settings, cwd);
  EXPECT_TRUE(map.id.starts_with("map_"));
  // The build starts in src/sub but maps the repository above it, which is why Cargo.toml and
  // src/main.rs are sampled and two symbols are found.
  EXPECT_EQ(map.cwd, stdfs::canonical(tree.root()));
  EXPECT_EQ(map.project_kind, "rust");
  EXPECT_EQ(map.workflow_commands.empty(), false);
  EXPECT_EQ(map.files_sampled, (std::vector<std::string>{"Cargo.toml", "src/main.rs", "src/sub/mod.rs"}));
  ASSERT_EQ(map.symbols.size(), 2u);
  EXPECT_EQ(map.context_handles, std::vector<std::string>{"ctx_1"});
  EXPECT_EQ(map.lsp_status, "off");

  const auto stored = state::LocalState::open(home.settings.paths.state_db_path)
                          .artifacts()
                          .latest_agentic_artifact("code_map");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Code map");
  // The scope names the working directory, not the root, and drops the leading slash: /x/src/sub
  // is stored as x/src/sub.
  EXPECT_EQ(stored->scope, cwd.string().substr(1));
  EXPECT_EQ(stored->payload["id"], map.id);
  EXPECT_EQ(stored->payload->begin().key(), "context_handles");
}

TEST(BuildCodeMap, WithoutAProfileMapsTheWorkingDirectoryItself) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "work" / "a.py", "def a(): pass\n");
  MapHome home;
  // A file where the profiles directory should be: no profile can be
  // stored, so none is learned either.
  testing::write_text(home.settings.paths.repo_profiles_dir, "in the way");
  const stdfs::path cwd = dir.path() / "work";

  const CodeMapReport map = build_code_map(home.settings, cwd);
  // With no profile learned, the kind falls back to "unknown" and the lists a profile would fill
  // stay empty, but the files are sampled all the same.
  EXPECT_EQ(map.project_kind, "unknown");
  EXPECT_TRUE(map.languages.empty());
  EXPECT_TRUE(map.manifests.empty());
  EXPECT_TRUE(map.workflow_commands.empty());
  EXPECT_EQ(map.cwd, cwd);
  EXPECT_EQ(map.files_sampled, std::vector<std::string>{"a.py"});
}

}  // namespace
}  // namespace kelvane::agentic
