#pragma once
// Whether a prompt asks for changes to the workspace, judged by its words.

#include <string_view>

namespace kelvane::controller {

/// True when `prompt`, ASCII letters lower-cased, contains an edit word
/// ("fix", "implement", "add " ...).
bool prompt_likely_requires_workspace_edits(std::string_view prompt);

}  // namespace kelvane::controller
