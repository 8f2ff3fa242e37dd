#pragma once
// The log filter: comma-separated directives "target=level" or a bare level,
// as in "kelvane=info,warn". A directive's target covers itself and its
// sub-targets ("kelvane" covers "kelvane::client" but not "kelvanex"); the
// longest matching target decides, and a later directive for the same target
// replaces an earlier one. A bare level is the level of every target no
// directive names; without one, such targets log nothing. A bare target
// ("kelvane::client") enables all its levels. Directives that cannot be read
// are skipped and listed in `invalid()`; a filter with no usable directive
// at all logs errors only.
//
// A `Filter` is an immutable value once parsed; const use is thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::log {

/// Event levels from the most verbose; `Off` only appears in filters.
enum class Level { Trace, Debug, Info, Warn, Error, Off };

/// "trace" ... "error", "off".
std::string_view level_name(Level level);

class Filter {
 public:
  /// Reads directives; never fails.
  static Filter parse(std::string_view text);

  /// The most verbose level that passes for `target`.
  Level level_for(std::string_view target) const;

  /// True when an event at `level` with `target` passes.
  bool enabled(std::string_view target, Level level) const {
    return level >= most_verbose_ && level != Level::Off && level >= level_for(target);
  }

  /// The most verbose level that any target lets through: a cheap first test.
  Level most_verbose() const { return most_verbose_; }

  /// The directives that were skipped, as written.
  const std::vector<std::string>& invalid() const { return invalid_; }

 private:
  struct Directive {
    std::string target;
    Level level;
  };

  std::vector<Directive> directives_;  // one per target
  Level default_level_ = Level::Off;
  Level most_verbose_ = Level::Off;
  std::vector<std::string> invalid_;
};

}  // namespace kelvane::log
