/*
 * Parses ignore-file text into patterns and judges entries against them. add_line strips the
 * markers from a line, records them as flags and picks a shape, so that match can use plain
 * comparisons for simple patterns and call glob_match for the rest. The order of the patterns is
 * kept because it decides the verdict.
 */
#include "walk/ignore_rules.hpp"

#include "walk/glob.hpp"

namespace kelvane::walk {
namespace {

// Trailing spaces go unless a backslash escapes the last of them; a line
// ending in a lone backslash keeps everything.
std::string_view trim_trailing_spaces(std::string_view line) {
  // Start of the latest run of spaces: for "a b  " it ends at 3, leaving "a b". An escaped space
  // is skipped with its backslash and does not start a run.
  std::size_t keep = line.size();
  bool in_spaces = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!in_spaces) keep = i;
      in_spaces = true;
      continue;
    }
    if (line[i] == '\\' && ++i == line.size()) return line;
    in_spaces = false;
  }
  return in_spaces ? line.substr(0, keep) : line;
}

}  // namespace

std::string_view IgnoreRules::Pattern::plain() const {
  return shape == Shape::Suffix ? std::string_view(text).substr(1) : std::string_view(text);
}

// May fill part of `out` before returning false, so the caller passes a fresh Pattern for each
// line.
bool IgnoreRules::add_line(std::string_view line, Pattern& out) {
  if (line.empty() || line.front() == '#') return false;
  line = trim_trailing_spaces(line);
  if (!line.empty() && line.front() == '!') {
    out.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    out.dir_only = true;
    line.remove_suffix(1);
  }
  // Tested after the trailing "/" is gone and before the leading one is: "build/" stays
  // unanchored, while "/build" is anchored with the text "build".
  out.anchored = line.find('/') != std::string_view::npos;
  if (out.anchored && line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return false;
  out.text = std::string(line);
  if (!has_glob_syntax(line)) {
    out.shape = Shape::Exact;
  } else if (!out.anchored && line.front() == '*' && !has_glob_syntax(line.substr(1))) {
    out.shape = Shape::Suffix;
  }
  return true;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Pattern pattern;
    if (add_line(line, pattern)) {
      rules.has_path_patterns_ = rules.has_path_patterns_ || pattern.anchored;
      rules.patterns_.push_back(std::move(pattern));
    }
  }
  return rules;
}

Verdict IgnoreRules::match(std::string_view relative_path, std::string_view name, bool is_dir) const {
  // Going backwards, the first hit is the last matching pattern.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& p = *it;
    if (p.dir_only && !is_dir) continue;
    const std::string_view subject = p.anchored ? relative_path : name;
    bool hit = false;
    switch (p.shape) {
      case Shape::Exact:
        hit = subject == p.text;
        break;
      case Shape::Suffix: {
        const std::string_view tail = p.plain();
        hit = subject.size() >= tail.size() && subject.substr(subject.size() - tail.size()) == tail;
        break;
      }
      case Shape::Glob:
        hit = glob_match(p.text, subject);
        break;
    }
    if (hit) return p.negated ? Verdict::Keep : Verdict::Ignore;
  }
  return Verdict::None;
}

}  // namespace kelvane::walk
