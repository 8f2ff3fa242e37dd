/*
 * Serves the HTTP routes for skills and for suggested skills. Skills are read from and created in
 * the skills directory named by `DaemonState`, while suggestions live in the state store; applying
 * one involves both. Each skill sent back passes through `skill_data`, so listing, reading,
 * creating and applying describe a skill in the same form.
 */
#include "daemon/server/routes.hpp"
#include "json/nlohmann_bridge.hpp"
#include "skills/skills.hpp"
#include "state/record_fields.hpp"
#include "state/suggestion_store.hpp"

namespace kelvane::daemon {
namespace {

// Only `description` is optional; it reaches `create_skill` as an empty optional when absent, not
// as an empty string.
struct CreateSkillRequest {
  std::string id;
  std::optional<std::string> description;
  std::string content;

  static constexpr std::string_view json_name = "CreateSkillRequest";
  static constexpr auto json_fields() {
    using R = CreateSkillRequest;
    return json::field_list(json::field("id", &R::id), json::field("description", &R::description),
                            json::field("content", &R::content));
  }
};

Response list_skills(const DaemonState& state) {
  json::Array list;
  for (const skills::Skill& skill : skills::list_skills(state.paths.skills_dir)) {
    // `skill_data` yields a library value, which must be converted before it can join a
    // `json::Array`; handlers that answer with the skill alone give it to `json_answer` directly.
    list.push_back(json::from_nlohmann(skills::skill_data(skill)));
  }
  return value_answer(json::Object{{"skills", std::move(list)}});
}

Response get_skill(const DaemonState& state, const PathId& path) {
  return json_answer(skills::skill_data(skills::load_skill(state.paths.skills_dir, path.id)));
}

Response create_skill(const DaemonState& state, const JsonBody<CreateSkillRequest>& body) {
  return json_answer(skills::skill_data(
      skills::create_skill(state.paths.skills_dir, body.id, body.description, body.content)));
}

Response list_skill_suggestions(const DaemonState& state) {
  return value_answer(
      json::Object{{"suggestions", record_list(state.state.suggestions().list_skill_suggestions())}});
}

Response apply_skill_suggestion(const DaemonState& state, const PathId& path) {
  // Applying needs the skills directory as well as the id, and returns the resulting skill for the
  // answer; rejecting below needs only the id.
  const skills::Skill skill =
      state.state.suggestions().apply_skill_suggestion(path.id, state.paths.skills_dir);
  return value_answer(
      json::Object{{"id", path.id}, {"skill", json::from_nlohmann(skills::skill_data(skill))}});
}

Response reject_skill_suggestion(const DaemonState& state, const PathId& path) {
  state.state.suggestions().resolve_skill_suggestion(path.id, state::Resolution::Reject);
  return value_answer(json::Object{{"id", path.id}, {"status", std::string("rejected")}});
}

}  // namespace

void register_skill_routes(RouteTable& routes) {
  routes.add(Access::Token, "GET", "/api/skills", list_skills);
  routes.add(Access::Token, "POST", "/api/skills", create_skill, FailsWith{400});
  // `get_skill` makes no error answer itself: a skill that cannot be loaded ends in an exception,
  // which this route answers with 404, where the routes that change something use 400.
  routes.add(Access::Token, "GET", "/api/skills/{id}", get_skill, FailsWith{404});
  routes.add(Access::Token, "GET", "/api/skills/suggestions", list_skill_suggestions);
  routes.add(Access::Token, "POST", "/api/skills/suggestions/{id}/apply", apply_skill_suggestion,
             FailsWith{400});
  routes.add(Access::Token, "POST", "/api/skills/suggestions/{id}/reject", reject_skill_suggestion,
             FailsWith{400});
}

}  // namespace kelvane::daemon
