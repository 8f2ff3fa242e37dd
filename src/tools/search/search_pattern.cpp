#include "tools/search/search_pattern.hpp"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "error/error.hpp"
#include "text/unicode.hpp"

namespace kelvane::tools {
namespace {

bool has_expression_syntax(std::string_view pattern) {
  return pattern.find_first_of("\\.+*?()|[]{}^$") != std::string_view::npos;
}

// "(?m)" reads "^" as the start of any line of a block; what it cannot
// reproduce is "$" before a "\r\n", the start and end of text, and flags
// the pattern changes itself.
bool can_search_blocks(std::string_view pattern) {
  return pattern.find('$') == std::string_view::npos && pattern.find("\\A") == std::string_view::npos &&
         pattern.find("\\z") == std::string_view::npos && pattern.find("(?") == std::string_view::npos;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

re2::RE2::Options expression_options() {
  re2::RE2::Options options;  // case-sensitive, UTF-8, unanchored
  options.set_log_errors(false);
  return options;
}

re2::StringPiece piece_of(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// How common a byte is in source text, roughly: the rarer a text's rarest
// byte, the fewer stops a memchr for it makes.
int commonness(unsigned char c) {
  static constexpr std::string_view kVeryCommon = " etaoinsr\n\t";
  static constexpr std::string_view kCommon = "lcduhmpf_();,.=*/\"#-{}gbETSRANIOCLD";
  if (c >= 0x80 || c < 0x09) return 0;
  if (kVeryCommon.find(static_cast<char>(c)) != std::string_view::npos) return 3;
  if (kCommon.find(static_cast<char>(c)) != std::string_view::npos) return 2;
  if (std::string_view("kvwyxzqjKVWYXZQJ").find(static_cast<char>(c)) != std::string_view::npos) return 0;
  return 1;
}

// Where `needle` first occurs in `hay` from `from` on: a memchr for its
// rarest byte, each stop checked whole; after many stops in vain, memmem,
// which is linear however alike the text and the needle are.
std::size_t find_text(std::string_view hay, std::size_t from, std::string_view needle, std::size_t rare) {
  if (needle.empty()) return from;
  const char* const base = hay.data();
  std::size_t misses = 0;
  for (std::size_t at = from + rare; at < hay.size();) {
    const void* hit = std::memchr(base + at, needle[rare], hay.size() - at);
    if (hit == nullptr) return std::string_view::npos;
    const std::size_t start = static_cast<std::size_t>(static_cast<const char*>(hit) - base) - rare;
    if (start + needle.size() <= hay.size() && std::memcmp(base + start, needle.data(), needle.size()) == 0) {
      return start;
    }
    if (++misses == 256) {
      const void* found = ::memmem(base + start + 1, hay.size() - start - 1, needle.data(), needle.size());
      return found == nullptr ? std::string_view::npos : static_cast<const char*>(found) - base;
    }
    at = start + rare + 1;
  }
  return std::string_view::npos;
}

}  // namespace

SearchPattern::SearchPattern(std::string_view pattern) : text_(pattern) {
  const re2::RE2::Options options = expression_options();
  line_re_ = std::make_unique<re2::RE2>(piece_of(pattern), options);
  if (line_re_->ok()) {
    literal_ = !has_expression_syntax(pattern);
  } else {
    line_re_ = std::make_unique<re2::RE2>(re2::RE2::QuoteMeta(piece_of(pattern)), options);
    if (!line_re_->ok()) {
      throw Error(line_re_->error()).context("compile search pattern '" + text::utf8_lossy(pattern) + "'");
    }
    literal_ = true;
  }
  if (literal_) {
    longest_required_ = text_.size();
    for (std::size_t i = 1; i < text_.size(); ++i) {
      if (commonness(static_cast<unsigned char>(text_[i])) <
          commonness(static_cast<unsigned char>(text_[rare_byte_]))) {
        rare_byte_ = i;
      }
    }
    return;
  }
  if (can_search_blocks(text_)) {
    block_re_ = std::make_unique<re2::RE2>("(?m)" + text_, options);
    if (!block_re_->ok()) block_re_.reset();
  }
  // The required texts are compared without regard to case; that stays
  // exact only when they are ASCII and the pattern folds no case itself.
  if (text_.find("(?") == std::string::npos) {
    auto filter = std::make_unique<re2::FilteredRE2>();
    int id = 0;
    if (filter->Add(piece_of(text_), options, &id) == re2::RE2::NoError) {
      std::vector<std::string> atoms;
      filter->Compile(&atoms);
      if (!atoms.empty() && std::all_of(atoms.begin(), atoms.end(), is_ascii)) {
        atoms_ = std::move(atoms);
        filter_ = std::move(filter);
        for (const std::string& a : atoms_) longest_required_ = std::max(longest_required_, a.size());
      }
    }
  }
}

SearchPattern::~SearchPattern() = default;

bool SearchPattern::matches_line(std::string_view line) const {
  return line_re_->Match(piece_of(line), 0, line.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::size_t SearchPattern::next_candidate(std::string_view block, std::size_t from) const {
  if (literal_) return find_text(block, from, text_, rare_byte_);
  if (block_re_) {
    re2::StringPiece found;
    if (!block_re_->Match(piece_of(block), from, block.size(), re2::RE2::UNANCHORED, &found, 1)) {
      return std::string_view::npos;
    }
    return static_cast<std::size_t>(found.data() - block.data());
  }
  return from;
}

bool SearchPattern::matches_in_window(std::string_view context, std::size_t start, std::size_t end) const {
  return line_re_->Match(piece_of(context), start, end, re2::RE2::UNANCHORED, nullptr, 0);
}

bool SearchPattern::line_may_match(const std::vector<int>& found_texts) const {
  if (!filter_) return true;
  std::vector<int> potentials;
  filter_->AllPotentials(found_texts, &potentials);
  return !potentials.empty();
}

}  // namespace kelvane::tools
