#pragma once
// Applying a parsed patch (diff/patch.hpp) to a text, with no fuzz.
//
// The text is cut into lines that keep their endings; the last may have
// none. Hunks are applied in patch order. A hunk's old lines (context and
// removed, in order) must equal consecutive lines of the text byte for byte,
// endings included, none of them put there by an earlier hunk of the same
// patch. A hunk with context lines before its changes and none after fits
// only at the end of the text; one with context lines after its changes and
// none before, whose old start is line 1, only at the start (as `git apply`
// holds them). Any other hunk is looked for: the search starts at the hunk's
// new start line less one (0 for 0), at most the current number of lines,
// and then tries one line before, one after, two before, two after and so
// on, going on in the one direction left when the other runs out. At the
// first fit the covered lines are replaced by the hunk's new lines (context
// and added), which then count as put there by this hunk. The first hunk
// that fits nowhere fails the whole application; otherwise the result is
// all lines joined in order.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diff/patch.hpp"

namespace kelvane::diff {

struct ApplyResult {
  /// The patched text, when every hunk fit.
  std::optional<std::string> text{};
  /// The 1-based position of the first hunk that fit nowhere; 0 when all fit.
  std::size_t failed_hunk = 0;
  /// When the failed hunk would fit but for lines an earlier hunk of the
  /// patch put there: that hunk's position (the two overlap); else 0.
  std::size_t overlapped_hunk = 0;

  bool ok() const { return text.has_value(); }
  /// "error applying hunk #N" for a failed application.
  std::string failure_text() const;
};

ApplyResult apply_patch(std::string_view text, const Patch& patch);

/// `text` cut after each line feed; a last line without one is kept, and a
/// final line feed makes no empty line after it.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace kelvane::diff
