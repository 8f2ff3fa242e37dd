/*
 * Picks the commands that check a change and condenses a profile into a short text. Selection goes
 * from the most explicit wish to the least: a given command, then commands quoted in the hint,
 * then the profile's tests, then its builds. The first step that yields something ends the search.
 * The summary is put together in full and only then cut to its byte budget.
 */
#include "repo_profile/verification_commands.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace kelvane::repo_profile {
namespace {

constexpr std::size_t kDefaultCommandLimit = 3;
constexpr std::size_t kSummaryCommandLimit = 8;

// Keeps the profile's order, so earlier commands win when more than three qualify. Imported
// suggestions are passed over without using up a place.
std::vector<WorkflowCommand> first_of_category(const RepoProfile& profile, WorkflowCategory category) {
  std::vector<WorkflowCommand> out;
  for (const WorkflowCommand& c : profile.workflow_commands) {
    if (out.size() == kDefaultCommandLimit) break;
    if (c.category == category && !is_imported_suggestion(c)) out.push_back(c);
  }
  return out;
}

}  // namespace

WorkflowCategory category_for_command(std::string_view command) {
  // Words are matched as substrings, ignoring ASCII case, and the order of the tests settles
  // overlaps: "npm run build-lint" holds both "build" and "lint" and counts as Lint.
  const std::string lower = text::ascii_lower(command);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("lint") || has("clippy")) return WorkflowCategory::Lint;
  if (has("fmt") || has("format")) return WorkflowCategory::Format;
  if (has("typecheck") || has("tsc")) return WorkflowCategory::Typecheck;
  if (has("build")) return WorkflowCategory::Build;
  if (has("smoke")) return WorkflowCategory::Smoke;
  return WorkflowCategory::Test;
}

std::vector<WorkflowCommand> verification_commands(const std::optional<RepoProfile>& profile,
                                                   std::optional<std::string_view> command,
                                                   std::optional<std::string_view> hint) {
  if (command) {
    const std::string_view trimmed = text::trim(*command);
    // A blank command is treated like an absent one and falls through to the profile.
    if (!trimmed.empty()) {
      WorkflowCommand c = workflow("custom", std::string(trimmed), "cli", 100, category_for_command(trimmed));
      c.user_approved = true;
      return {c};
    }
  }
  if (!profile) return {};
  if (hint) {
    std::vector<WorkflowCommand> named;
    for (const WorkflowCommand& c : profile->workflow_commands) {
      // The hint must contain the whole command text, case included: "please run make test"
      // selects "make test". These matches are not capped at three.
      if (!is_imported_suggestion(c) && hint->find(c.command) != std::string_view::npos) named.push_back(c);
    }
    if (!named.empty()) return named;
  }
  std::vector<WorkflowCommand> tests = first_of_category(*profile, WorkflowCategory::Test);
  if (!tests.empty()) return tests;
  return first_of_category(*profile, WorkflowCategory::Build);
}

std::string join_limited(const std::vector<std::string>& items, std::size_t limit) {
  if (items.empty()) return "none";
  std::string out;
  // With five items and a limit of 2 this shows two, and the tail below reports "... 3 more".
  const std::size_t shown = std::min(limit, items.size());
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  if (items.size() > limit) out += ", ... " + std::to_string(items.size() - limit) + " more";
  return out;
}

std::string truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The byte at the cut is the first one dropped; while it is a UTF-8 continuation byte, the cut
  // would split a character and moves back. For "aé" (61 C3 A9) and a limit of 2 it goes from 2 to
  // 1, giving "a…".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6";  // "…"
  return out;
}

std::string compact_profile_summary(const RepoProfile& profile, std::size_t max_bytes) {
  std::string out = "Project kind: " + profile.project_kind;
  out += "\nLanguages: ";
  if (profile.languages.empty()) {
    out += "none";
  } else {
    for (std::size_t i = 0; i < profile.languages.size(); ++i) out += (i ? ", " : "") + profile.languages[i];
  }
  out += "\nManifests: " + join_limited(profile.manifests, 8);
  out += "\nConventions: " + join_limited(profile.conventions_files, 6);
  if (!profile.workflow_commands.empty()) {
    out += "\nVerification commands:";
    const std::size_t n = std::min(kSummaryCommandLimit, profile.workflow_commands.size());
    for (std::size_t i = 0; i < n; ++i) {
      const WorkflowCommand& c = profile.workflow_commands[i];
      out += "\n- " + c.name + " [" + std::string(enums::to_string(c.category)) + " confidence " +
             std::to_string(c.confidence) + "]: " + c.command;
    }
  }
  if (!profile.generated_paths.empty()) {
    out += "\nGenerated paths to avoid editing directly: " + join_limited(profile.generated_paths, 8);
  }
  // The cut takes from the end, so the generated paths and the last commands are lost first.
  return truncate_bytes(out, max_bytes);
}

}  // namespace kelvane::repo_profile
