#pragma once
// The pattern of a "search" call and the ways of finding the lines it
// matches without asking the expression about every line.
//
// A line matches when the expression (RE2, default options: case-sensitive,
// UTF-8, unanchored) matches it anywhere, the line taken alone: without its
// "\n", and without a "\r" right before that. Searching a block of many
// lines at once must find exactly those lines, so each way below only
// proposes candidates, and every candidate line is then matched alone:
// - a pattern without any syntax is a plain substring, found with memmem;
// - an expression that cannot tell a line from a block read with "(?m)"
//   (no "$", "\A", "\z" or flag group) is searched over the whole block;
// - any other expression is asked about each line.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
class FilteredRE2;
}  // namespace re2

namespace kelvane::tools {

class SearchPattern {
 public:
  /// Compiles `pattern`; when that fails, compiles it again with every
  /// character of meaning escaped, so that it is searched as literal text.
  /// When that fails too, throws the second error under "compile search
  /// pattern '{pattern}'".
  explicit SearchPattern(std::string_view pattern);
  ~SearchPattern();
  SearchPattern(const SearchPattern&) = delete;
  SearchPattern& operator=(const SearchPattern&) = delete;

  /// True when the expression matches somewhere in `line`.
  bool matches_line(std::string_view line) const;

  /// The first position at or after `from` (the start of a line of `block`,
  /// which holds whole lines) where a matching line may hold a match: every
  /// matching line from `from` on holds such a position, and none comes
  /// before the returned one. npos when no line from `from` on can match.
  std::size_t next_candidate(std::string_view block, std::size_t from) const;

  /// The plain text when the pattern is one (after the fallback, the
  /// pattern as written); empty otherwise.
  bool is_literal() const { return literal_; }
  const std::string& literal_text() const { return text_; }

  // Matching one line too long to hold whole, window by window.

  /// True when the expression matches within `context[start, end)`, the
  /// bytes around that range serving only to tell where the line begins and
  /// ends and where words end: `context` starts at the line's start or one
  /// byte before `start`, and ends at the line's end or one byte after `end`.
  bool matches_in_window(std::string_view context, std::size_t start, std::size_t end) const;

  /// Lower-case texts, one of which every line that matches holds when
  /// compared without regard to ASCII case (`line_may_match` says which
  /// combinations suffice); empty when the expression gives none.
  const std::vector<std::string>& required_texts() const { return atoms_; }
  /// Given which of `required_texts` a line holds (by index), false when the
  /// line cannot match.
  bool line_may_match(const std::vector<int>& found_texts) const;
  /// The longest of `required_texts`, or of the literal text.
  std::size_t longest_required_text() const { return longest_required_; }

 private:
  std::string text_;
  std::unique_ptr<re2::RE2> line_re_;
  std::unique_ptr<re2::RE2> block_re_;  // set when blocks may be searched whole
  std::unique_ptr<re2::FilteredRE2> filter_;
  std::vector<std::string> atoms_;
  std::size_t longest_required_ = 0;
  std::size_t rare_byte_ = 0;  // of the literal text: where its rarest byte is
  bool literal_ = false;
};

}  // namespace kelvane::tools
