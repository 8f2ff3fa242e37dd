#pragma once
// The patterns of one ignore file (".gitignore", ".ignore", a repository's
// info/exclude, the user's global excludes file), read the way git reads
// them:
//
// - one pattern a line; a carriage return before the line feed and a
//   byte-order mark at the start are dropped; blank lines and lines starting
//   with "#" hold none; trailing spaces are dropped unless escaped ("\ ");
// - "!" in front re-includes what an earlier pattern left out ("\!" and
//   "\#" start a pattern with the byte itself);
// - a "/" at the end matches directories only;
// - a pattern with a "/" at its start or in its middle is matched against
//   the path relative to the file's directory (a leading "/" dropped);
//   without one it is matched against the last name alone, at any depth;
// - the wildcards are those of walk/glob.hpp.
//
// Within one file the last pattern that matches decides.

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::walk {

enum class Verdict {
  /// No pattern of the file matches.
  None,
  /// The last matching pattern leaves the entry out.
  Ignore,
  /// The last matching pattern is a "!" pattern: the entry is kept.
  Keep,
};

class IgnoreRules {
 public:
  /// The patterns of an ignore file's bytes.
  static IgnoreRules parse(std::string_view text);

  bool empty() const { return patterns_.empty(); }
  /// True when some pattern is matched against a whole relative path rather
  /// than the last name.
  bool needs_relative_path() const { return has_path_patterns_; }

  /// The verdict on an entry. `relative_path` is the entry's path relative
  /// to the file's directory (components joined by "/"), `name` its last
  /// component; `is_dir` says whether the entry itself is a directory (a
  /// link to one is not).
  Verdict match(std::string_view relative_path, std::string_view name, bool is_dir) const;

 private:
  enum class Shape {
    Exact,   // the text matches only itself
    Suffix,  // "*" followed by plain bytes: a name ending in them
    Glob,
  };
  struct Pattern {
    std::string text;  // without "!", a leading "/" (when anchored) and a trailing "/"
    std::string_view plain() const;
    Shape shape = Shape::Glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;
  };
  static bool add_line(std::string_view line, Pattern& out);

  std::vector<Pattern> patterns_;
  bool has_path_patterns_ = false;
};

}  // namespace kelvane::walk
