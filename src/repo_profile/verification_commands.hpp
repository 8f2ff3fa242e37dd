#pragma once
// Choosing which of a profile's commands verify a change, and the short
// profile summary given to the model, with the two text helpers they share.
// Pure functions: nothing here touches files or fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo_profile/repo_profile.hpp"

namespace kelvane::repo_profile {

/// The byte budget every caller gives the profile summary.
inline constexpr std::size_t kProfileSummaryBytes = 1400;

/// The commands to run:
/// - an explicit `command` (not blank): exactly one command "custom" from
///   "cli", approved, confidence 100, its category guessed from its words;
/// - else nothing without a profile;
/// - else, of the profile's commands but the imported suggestions
///   (`is_imported_suggestion`), which never run without the user's
///   approval given here: those that occur in `hint`, when any do;
/// - else its first three test commands, or failing those its first three
///   build commands.
std::vector<WorkflowCommand> verification_commands(const std::optional<RepoProfile>& profile,
                                                   std::optional<std::string_view> command,
                                                   std::optional<std::string_view> hint);

/// The category of a command given by hand, from the words in it: lint or
/// clippy, fmt or format, typecheck or tsc, build, smoke (first match wins),
/// else test.
WorkflowCategory category_for_command(std::string_view command);

/// Lines on the project kind, languages, manifests, conventions, up to
/// eight commands and generated paths, cut to `max_bytes` (plus "…").
std::string compact_profile_summary(const RepoProfile& profile, std::size_t max_bytes);

/// "a, b, c", or "a, b, ... 3 more" past `limit` items, or "none".
std::string join_limited(const std::vector<std::string>& items, std::size_t limit);

/// `text` when at most `max_bytes` long; otherwise its longest prefix of at
/// most `max_bytes` bytes that ends on a character boundary, followed by
/// "…" (so at most `max_bytes` + 3 bytes).
std::string truncate_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace kelvane::repo_profile
