#include "repo_profile/repo_profile.hpp"

#include "json/pretty.hpp"

namespace kelvane::repo_profile {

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

std::string to_pretty_json(const RepoProfile& profile) {
  return json::pretty_from_compact(json::write_record(profile));
}

RepoProfile read_repo_profile(std::string_view text) { return json::read_record<RepoProfile>(text); }

}  // namespace kelvane::repo_profile
