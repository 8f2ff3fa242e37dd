#include "walk/glob.hpp"

#include <cstddef>
#include <cstring>

namespace kelvane::walk {
namespace {

// Besides match and no match, a failed attempt can tell the stars before
// it that no later start can succeed either, which keeps patterns with many
// stars from trying every split of the text.
enum class Outcome {
  Match,
  NoMatch,
  // No start of the text further on can match: stop every star.
  GiveUp,
  // A single star met a "/" it cannot cross: only a "**" further out may
  // still try later starts.
  GiveUpToDoubleStar,
};

bool is_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// A "[:name:]" class; nullopt-like -1 for an unknown name.
int class_contains(std::string_view name, unsigned char c) {
  const auto in = [&](unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  const bool upper = in('A', 'Z');
  const bool lower = in('a', 'z');
  const bool digit = in('0', '9');
  const bool graph = in(0x21, 0x7E);
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return digit;
  if (name == "graph") return graph;
  if (name == "lower") return lower;
  if (name == "print") return graph || c == ' ';
  if (name == "punct") return graph && !(upper || lower || digit);
  if (name == "space") return c == ' ' || in('\t', '\r');
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || in('a', 'f') || in('A', 'F');
  return -1;
}

class Matcher {
 public:
  Matcher(std::string_view pattern, std::string_view text) : p_(pattern), t_(text) {}

  Outcome match(std::size_t pi, std::size_t ti) const {
    for (; pi < p_.size(); ++pi, ++ti) {
      const char pc = p_[pi];
      if (ti == t_.size() && pc != '*') return Outcome::GiveUp;
      switch (pc) {
        case '\\':
          // A trailing backslash escapes nothing and never matches.
          if (++pi == p_.size() || t_[ti] != p_[pi]) return Outcome::NoMatch;
          break;
        case '?':
          if (t_[ti] == '/') return Outcome::NoMatch;
          break;
        case '[': {
          const Outcome set = match_set(pi, static_cast<unsigned char>(t_[ti]));
          if (set != Outcome::Match) return set;
          break;  // pi now rests on the closing "]"
        }
        case '*':
          return match_star(pi, ti);
        default:
          if (t_[ti] != pc) return Outcome::NoMatch;
      }
    }
    return ti == t_.size() ? Outcome::Match : Outcome::NoMatch;
  }

 private:
  // `pi` is at the first "*" of a run.
  Outcome match_star(std::size_t pi, std::size_t ti) const {
    const std::size_t first = pi;
    while (pi + 1 < p_.size() && p_[pi + 1] == '*') ++pi;
    ++pi;  // past the run
    bool crosses_slash = false;
    if (pi - first >= 2) {
      const bool starts_component = first == 0 || p_[first - 1] == '/';
      const bool ends_component =
          pi == p_.size() || p_[pi] == '/' || (p_[pi] == '\\' && pi + 1 < p_.size() && p_[pi + 1] == '/');
      if (starts_component && ends_component) {
        // "**/" may stand for no directory at all.
        if (pi < p_.size() && p_[pi] == '/' && match(pi + 1, ti) == Outcome::Match) return Outcome::Match;
        crosses_slash = true;
      }
    }
    if (pi == p_.size()) {
      if (!crosses_slash && t_.find('/', ti) != std::string_view::npos) return Outcome::NoMatch;
      return Outcome::Match;
    }
    if (!crosses_slash && p_[pi] == '/') {
      // One star before a slash takes exactly the rest of this component.
      const std::size_t slash = t_.find('/', ti);
      if (slash == std::string_view::npos) return Outcome::NoMatch;
      return match(pi, slash);
    }
    for (; ti < t_.size(); ++ti) {
      // Before a plain byte, skip the starts that cannot be followed by it.
      if (!is_special(p_[pi])) {
        while (ti < t_.size() && t_[ti] != p_[pi] && (crosses_slash || t_[ti] != '/')) ++ti;
        // Not found by the end (or, for a single star, by the end of the
        // component): the stars further out cannot do better by starting
        // later, as that only moves this star later in the same stretch.
        if (ti == t_.size()) return Outcome::GiveUp;
        if (t_[ti] != p_[pi]) return Outcome::GiveUpToDoubleStar;
      }
      const Outcome rest = match(pi, ti);
      if (rest != Outcome::NoMatch) {
        if (!crosses_slash || rest != Outcome::GiveUpToDoubleStar) return rest;
      } else if (!crosses_slash && t_[ti] == '/') {
        return Outcome::GiveUpToDoubleStar;
      }
    }
    return Outcome::GiveUp;
  }

  // `pi` is at the "["; on a match it is left at the closing "]".
  Outcome match_set(std::size_t& pi, unsigned char c) const {
    const auto at = [&](std::size_t i) -> unsigned char {
      return i < p_.size() ? static_cast<unsigned char>(p_[i]) : 0;
    };
    std::size_t i = pi + 1;
    const bool negated = at(i) == '!' || at(i) == '^';
    if (negated) ++i;
    bool matched = false;
    unsigned char prev = 0;  // the last single byte, which a "-" may extend into a range
    // The first byte of the set is taken as a member even when it is "]".
    for (bool first = true; first || at(i) != ']'; first = false) {
      unsigned char pc = at(i);
      if (i >= p_.size()) return Outcome::GiveUp;
      if (pc == '\\') {
        if (++i >= p_.size()) return Outcome::GiveUp;
        pc = at(i);
        if (c == pc) matched = true;
      } else if (pc == '-' && prev != 0 && i + 1 < p_.size() && at(i + 1) != ']') {
        unsigned char hi = at(++i);
        if (hi == '\\') {
          if (++i >= p_.size()) return Outcome::GiveUp;
          hi = at(i);
        }
        if (c >= prev && c <= hi) matched = true;
        pc = 0;
      } else if (pc == '[' && at(i + 1) == ':') {
        const std::size_t name_start = i + 2;
        const std::size_t close = p_.find(']', name_start);
        if (close == std::string_view::npos) return Outcome::GiveUp;
        if (close == name_start || p_[close - 1] != ':') {
          // Not a class after all: a plain "[" member.
          if (c == '[') matched = true;
        } else {
          const int in = class_contains(p_.substr(name_start, close - 1 - name_start), c);
          if (in < 0) return Outcome::GiveUp;
          if (in > 0) matched = true;
          i = close;
          pc = 0;
        }
      } else if (c == pc) {
        matched = true;
      }
      prev = pc;
      ++i;
      if (i >= p_.size()) return Outcome::GiveUp;
    }
    pi = i;
    if (matched == negated || c == '/') return Outcome::NoMatch;
    return Outcome::Match;
  }

  std::string_view p_;
  std::string_view t_;
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  return Matcher(pattern, text).match(0, 0) == Outcome::Match;
}

bool has_glob_syntax(std::string_view pattern) {
  for (const char c : pattern) {
    if (is_special(c)) return true;
  }
  return false;
}

}  // namespace kelvane::walk
