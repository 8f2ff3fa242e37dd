/*
 * Compares a threaded file search with a list of matches worked out while the test files are
 * written, and checks that destroying a search ends its threads. The caller adds paths in order
 * until add returns false, then finish hands back the matches grouped by file.
 */
#include "tools/search/ordered_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::tools {
namespace {

using kelvane::testing::TempDir;
using kelvane::testing::write_text;
using Found = std::vector<std::pair<std::string, std::uint64_t>>;

// Keeps file order and line order, so comparing two results also compares their order.
Found flatten(const std::vector<FileMatches>& files) {
  Found out;
  for (const FileMatches& f : files) {
    for (const LineMatch& m : f.lines) out.emplace_back(f.path, m.line);
  }
  return out;
}

// Files searched on many threads give what one after another gives: the
// walk's order, each file's lines in order, cut at the limit; files that
// are not text or cannot be read add nothing.
TEST(OrderedFileSearch, ManyThreadsKeepTheOrderAndTheLimitOfOne) {
  TempDir dir;
  // The fixed seed and plain remainders give the same files on each run; the standard's
  // distributions could differ between libraries.
  std::mt19937 rng(11);
  std::vector<std::string> paths;
  Found all;  // every match, in order
  for (int i = 0; i < 300; ++i) {
    const std::string path = (dir.path() / ("f" + std::to_string(i))).string();
    // Recorded before the kind is drawn, so unwritten files are searched too.
    paths.push_back(path);
    const int kind = static_cast<int>(rng() % 10);
    if (kind == 0) continue;  // never written: unreadable
    std::string text;
    Found mine;
    const int lines = static_cast<int>(rng() % 40);
    for (int l = 1; l <= lines; ++l) {
      const bool hit = rng() % 7 == 0;
      text += hit ? "a needle here\n" : "hay\n";
      if (hit) mine.emplace_back(path, l);
    }
    if (kind == 1) text += "\xFF";                        // not text: its needles do not count
    // These 307200 bytes hold no needle, and the matches before them still count.
    if (kind == 2) text += std::string(300 * 1024, 'x');  // a large tail
    write_text(path, text);
    if (kind != 1) all.insert(all.end(), mine.begin(), mine.end());
  }
  // Ensures that the limits 1, 7 and 50 really cut something off.
  ASSERT_GT(all.size(), 100u);
  const SearchPattern pattern("needle");
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{50}, all.size(), std::size_t{100000}}) {
    const Found expected(all.begin(), all.begin() + static_cast<long>(std::min(limit, all.size())));
    for (const unsigned threads : {0u, 1u, 4u, 8u}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", threads " + std::to_string(threads));
      OrderedFileSearch search(pattern, 65536, limit, threads);
      std::size_t added = 0;
      for (const std::string& p : paths) {
        if (!search.add(p)) break;
        ++added;
      }
      EXPECT_EQ(flatten(search.finish()), expected);
      // With nothing to find, the very first add must refuse.
      if (limit == 0) {
        EXPECT_EQ(added, 0u);
      }
    }
  }
}

std::size_t threads_of_this_process() {
  // Linux keeps one directory here per live thread.
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(OrderedFileSearch, DroppingItUnfinishedStopsItsThreads) {
  TempDir dir;
  write_text(dir.path() / "f", "needle\n");
  const SearchPattern pattern("needle");
  const std::size_t before = threads_of_this_process();
  {
    OrderedFileSearch search(pattern, 100, 10, 4);
    // Fifty matching paths against a limit of 10, with finish left out on purpose; the end of the
    // block destroys the search.
    for (int i = 0; i < 50; ++i) search.add((dir.path() / "f").string());
    // Without this, a search that started no threads would pass the last check.
    EXPECT_GT(threads_of_this_process(), before);
  }
  // Polled, since a thread's entry can outlast its join for a moment.
  EXPECT_TRUE(testing::eventually([&] { return threads_of_this_process() == before; }));
}

}  // namespace
}  // namespace kelvane::tools
