/*
 * Turns a comma-separated list of log directives into a default level plus levels per target, and
 * answers which level applies to a given target. Filter::parse sets pieces it can't read aside in
 * invalid_ and carries on with the rest. It leaves the directives sorted, and level_for depends on
 * that order because it stops at the first one that covers the target.
 */
#include "log/filter.hpp"

#include <algorithm>
#include <optional>

#include "text/unicode.hpp"

namespace kelvane::log {

namespace {

// Ignores ASCII case, so "WARN" gives Warn; comparing with level_name keeps the spellings in one
// place.
std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (const Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Off}) {
    if (lower == level_name(level)) return level;
  }
  return std::nullopt;
}

// Targets are module paths; span and field selectors ("a[b]", "a{x=1}") are
// not supported, and blanks inside a target are a typing error.
bool is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::none_of(target.begin(), target.end(), [](char c) {
    return c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ' ' || c == '\t';
  });
}

// A prefix counts only at a module boundary: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Off:
      return "off";
  }
  return "off";
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  bool any_valid = false;
  // Keeps one entry per target, the later level winning: "a=info,a=debug" leaves a at Debug.
  auto set_directive = [&filter](std::string target, Level level) {
    for (auto& d : filter.directives_) {
      if (d.target == target) {
        d.level = level;
        return;
      }
    }
    filter.directives_.push_back(Directive{std::move(target), level});
  };

  std::size_t start = 0;
  // With <=, empty text or a trailing comma yields one last empty piece, which is skipped; start
  // then passes the size and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view raw = text.substr(start, comma - start);
    start = comma + 1;
    const std::string_view directive = text::trim(raw);
    if (directive.empty()) continue;

    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "info" sets the default, while "info=debug" still
      // addresses a target called info.
      if (const auto level = parse_level(directive)) {
        filter.default_level_ = *level;
        any_valid = true;
      } else if (is_valid_target(directive)) {
        set_directive(std::string(directive), Level::Trace);
        any_valid = true;
      } else {
        filter.invalid_.emplace_back(directive);
      }
      continue;
    }
    const std::string_view target = text::trim(directive.substr(0, eq));
    // The split is at the first '=', so "a=b=info" fails on the level "b=info"; "a=" and "=info"
    // are invalid too.
    const auto level = parse_level(text::trim(directive.substr(eq + 1)));
    if (!level || !is_valid_target(target)) {
      filter.invalid_.emplace_back(directive);
      continue;
    }
    set_directive(std::string(target), *level);
    any_valid = true;
  }
  // Applies to empty text and to text with nothing but invalid pieces.
  if (!any_valid) filter.default_level_ = Level::Error;

  // Longest target first, so the first cover found is the most specific.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Starts from the default because uncovered targets use it; std::min relies on more verbose
  // levels comparing lower.
  filter.most_verbose_ = filter.default_level_;
  for (const auto& d : filter.directives_) filter.most_verbose_ = std::min(filter.most_verbose_, d.level);
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return d.level;
  }
  return default_level_;
}

}  // namespace kelvane::log
