/*
 * Guesses from plain substrings whether a prompt wants files changed.
 */
#include "controller/edit_request.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "text/unicode.hpp"

namespace kelvane::controller {

bool prompt_likely_requires_workspace_edits(std::string_view prompt) {
  // Entries must be lower-case to match the lowered prompt. The space in "add " keeps "address"
  // from matching, while "prefix" does match "fix".
  static constexpr std::array<std::string_view, 11> kEditWords{
      "replace",   "rewrite", "edit", "modify",        "update",    "fix",
      "implement", "create",  "add ", "after editing", "after edit"};
  const std::string lowered = text::ascii_lower(prompt);
  return std::any_of(kEditWords.begin(), kEditWords.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

}  // namespace kelvane::controller
