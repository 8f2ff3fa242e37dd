/*
 * Turns profiles into JSON text and back, and builds and classifies the commands they hold. Two
 * field tables tie each JSON key to a struct member, and both the writer and the reader at the end
 * work from them, so one table change alters both directions. The command helpers settle where a
 * command came from and whether it still needs the user's approval, which decides if it may be
 * picked for running.
 */
#include "repo_profile/repo_profile.hpp"

#include "json/pretty.hpp"
#include "json/record.hpp"
#include "json/text_enum_codec.hpp"
#include "json/timestamp_codec.hpp"

// --- JSON field tables ---

template <>
struct kelvane::json::RecordTraits<kelvane::repo_profile::WorkflowCommand> {
  static constexpr std::string_view name = "WorkflowCommand";
  static constexpr auto fields() {
    using R = kelvane::repo_profile::WorkflowCommand;
    // The strings are the keys of stored files, and their order here is the order written. Only
    // "user_approved" may be absent: it then reads as false, so an imported command without the
    // key stays a mere suggestion.
    return field_list(
        field("name", &R::name), field("command", &R::command), field("working_dir", &R::working_dir),
        field("source", &R::source), field("confidence", &R::confidence),
        field("category", &R::category, TextEnumCodec<kelvane::repo_profile::WorkflowCategory>{}),
        field("user_approved", &R::user_approved).defaulted());
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::repo_profile::RepoProfile> {
  static constexpr std::string_view name = "RepoProfile";
  static constexpr auto fields() {
    using R = kelvane::repo_profile::RepoProfile;
    return field_list(
        field("version", &R::version), field("repo_root", &R::repo_root), field("repo_id", &R::repo_id),
        field("project_kind", &R::project_kind), field("languages", &R::languages),
        field("manifests", &R::manifests), field("workflow_commands", &R::workflow_commands),
        field("conventions_files", &R::conventions_files), field("generated_paths", &R::generated_paths),
        field("ignored_paths", &R::ignored_paths), field("created_at", &R::created_at, TimestampCodec{}),
        field("updated_at", &R::updated_at, TimestampCodec{}));
  }
};

namespace kelvane::repo_profile {

// Being defaulted, these members and the equality take in a new field by themselves; the JSON
// table above does not and must be extended by hand.
WorkflowCommand::WorkflowCommand() = default;
WorkflowCommand::WorkflowCommand(const WorkflowCommand&) = default;
WorkflowCommand::WorkflowCommand(WorkflowCommand&&) noexcept = default;
WorkflowCommand& WorkflowCommand::operator=(const WorkflowCommand&) = default;
WorkflowCommand& WorkflowCommand::operator=(WorkflowCommand&&) noexcept = default;
WorkflowCommand::~WorkflowCommand() = default;
bool WorkflowCommand::operator==(const WorkflowCommand&) const = default;

RepoProfile::RepoProfile() = default;
RepoProfile::RepoProfile(const RepoProfile&) = default;
RepoProfile::RepoProfile(RepoProfile&&) noexcept = default;
RepoProfile& RepoProfile::operator=(const RepoProfile&) = default;
RepoProfile& RepoProfile::operator=(RepoProfile&&) noexcept = default;
RepoProfile::~RepoProfile() = default;
bool RepoProfile::operator==(const RepoProfile&) const = default;

WorkflowCommand workflow(std::string name, std::string command, std::string source, std::uint8_t confidence,
                         WorkflowCategory category) {
  WorkflowCommand c;
  c.name = std::move(name);
  c.command = std::move(command);
  c.working_dir.assign(1, '.');  // g++ 12 -O3 warns falsely (-Wrestrict) on `= "."` here
  c.source = std::move(source);
  c.confidence = confidence;
  c.category = category;
  c.user_approved = false;
  return c;
}

// Applying this twice changes nothing more: "Makefile" becomes "imported: Makefile", which then
// comes back as it is. An empty source gives plain "imported", without the colon.
std::string imported_source(std::string_view source) {
  if (source.starts_with(kImportedSource)) return std::string(source);
  if (source.empty()) return std::string(kImportedSource);
  return std::string(kImportedSource) + ": " + std::string(source);
}

// Approval outweighs origin: once approved, a command counts as an ordinary one even though its
// source still begins with the import mark.
bool is_imported_suggestion(const WorkflowCommand& command) {
  return !command.user_approved && command.source.starts_with(kImportedSource);
}

std::string to_pretty_json(const RepoProfile& profile) {
  return json::pretty_from_compact(json::write_record(profile));
}

RepoProfile read_repo_profile(std::string_view text) { return json::read_record<RepoProfile>(text); }

}  // namespace kelvane::repo_profile
