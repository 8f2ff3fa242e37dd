#include "tools/search/search_pattern.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "support/errors.hpp"

namespace kelvane::tools {
namespace {

// The lines of `block` (each without "\n" and a "\r" before it) that the
// pattern matches, asked one by one.
std::set<std::size_t> matching_lines(const SearchPattern& p, const std::string& block) {
  std::set<std::size_t> out;
  std::size_t start = 0;
  for (std::size_t n = 0; start < block.size(); ++n) {
    std::size_t end = block.find('\n', start);
    const bool has_newline = end != std::string::npos;
    if (!has_newline) end = block.size();
    std::string_view line(block.data() + start, end - start);
    if (has_newline && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (p.matches_line(line)) out.insert(n);
    start = end + 1;
  }
  return out;
}

// The lines holding a candidate, found the way the file search walks a
// block: from each line start on, the next candidate, then the next line.
std::set<std::size_t> candidate_lines(const SearchPattern& p, const std::string& block) {
  std::set<std::size_t> out;
  for (std::size_t pos = 0; pos < block.size();) {
    const std::size_t c = p.next_candidate(block, pos);
    if (c == std::string::npos) break;
    EXPECT_GE(c, pos);
    out.insert(
        static_cast<std::size_t>(std::count(block.begin(), block.begin() + static_cast<long>(c), '\n')));
    const std::size_t newline = block.find('\n', c);
    if (newline == std::string::npos) break;
    pos = newline + 1;
  }
  return out;
}

// Finding candidates in whole blocks never misses a line that matches alone.
TEST(SearchPattern, CandidatesInBlocksCoverEveryMatchingLine) {
  const char* const patterns[] = {"ab",   "b\\r",   "^a",     "a$",   "\\ba\\b", "a\\sb", "[^a]b", "^$",
                                  "\\Ab", "b\\z",   "(?i)AB", "a|^b", "x*",      "",      "a.b",   "ba+b",
                                  "\\n",  "(?m)^b", "a(",     "\\r$", "abba",    "aab",   "a b",   "\\bb$"};
  std::mt19937 rng(5);
  const char alphabet[] = {'a', 'b', ' ', '\n', '\r', 'x'};
  for (int round = 0; round < 300; ++round) {
    std::string block;
    const std::size_t size = rng() % 40;
    for (std::size_t i = 0; i < size; ++i) block += alphabet[rng() % std::size(alphabet)];
    for (const char* pattern : patterns) {
      const SearchPattern p(pattern);
      const std::set<std::size_t> matching = matching_lines(p, block);
      const std::set<std::size_t> candidates = candidate_lines(p, block);
      for (const std::size_t line : matching) {
        EXPECT_TRUE(candidates.count(line))
            << "pattern " << pattern << " misses line " << line << " of " << ::testing::PrintToString(block);
      }
    }
  }
}

TEST(SearchPattern, PlainTextIsFoundByItsRarestByteAndAfterManyFalseStops) {
  const SearchPattern p("kelvane");
  EXPECT_TRUE(p.is_literal());
  std::string block(600, 'k');  // every stop on "k" in vain
  block += "kelvan kelvane\n";
  EXPECT_EQ(p.next_candidate(block, 0), block.find("kelvane"));
  EXPECT_EQ(p.next_candidate(block, block.size() - 1), std::string::npos);
  const SearchPattern tail("ez");
  EXPECT_EQ(tail.next_candidate("zez", 0), 1u);
  EXPECT_EQ(tail.next_candidate("e", 0), std::string::npos);
}

TEST(SearchPattern, AnExpressionThatDoesNotCompileIsSearchedAsText) {
  const SearchPattern p("fn main(");
  EXPECT_TRUE(p.is_literal());
  EXPECT_TRUE(p.matches_line("  fn main() {"));
  EXPECT_FALSE(p.matches_line("fn main"));
  const SearchPattern re("a+b");
  EXPECT_FALSE(re.is_literal());
  EXPECT_TRUE(re.matches_line("xaab"));
  EXPECT_FALSE(re.matches_line("a+b"));
}

}  // namespace
}  // namespace kelvane::tools
