/*
 * Answers the HTTP requests that list, read and create skills, and that list, apply or reject
 * suggested ones. Skills live under the skills directory and suggestions in the daemon's state;
 * applying a suggestion is where the two meet, as it takes the suggestion from the state and
 * creates a skill from it. The handlers check the request's headers before they reach either, and
 * answer an exception from them with an error status.
 */
#include "daemon/routes.hpp"
#include "skills/skills.hpp"
#include "state/suggestion_store.hpp"

namespace kelvane::daemon {
namespace {

// The JSON body of a request to create a skill. json_fields ties each key to its member, so
// renaming a key there changes what clients must send.
struct CreateSkillRequest {
  std::string id;
  std::optional<std::string> description;
  std::string content;

  static constexpr std::string_view json_name = "CreateSkillRequest";
  static constexpr auto json_fields() {
    using R = CreateSkillRequest;
    return std::make_tuple(json::field("id", &R::id), json::field("description", &R::description),
                           json::field("content", &R::content));
  }
};

Response list_skills(const DaemonState& state, Request& request) {
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const skills::Skill& skill : skills::list_skills(state.paths.skills_dir)) {
      list.push_back(skills::skill_to_json(skill));
    }
    return json_answer({{"skills", std::move(list)}});
  } catch (const std::exception& e) {
    return error_response(500, e);
  }
}

Response get_skill(const DaemonState& state, Request& request) {
  const std::string id = path_id(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    return json_answer(skills::skill_to_json(skills::load_skill(state.paths.skills_dir, id)));
  } catch (const std::exception& e) {
    return error_response(404, e);
  }
}

Response create_skill(const DaemonState& state, Request& request) {
  const auto body = json_body<CreateSkillRequest>(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    return json_answer(
        skills::skill_to_json(skills::create_skill(state.paths.skills_dir, body.id, body.description, body.content)));
  } catch (const std::exception& e) {
    return error_response(400, e);
  }
}

Response list_skill_suggestions(const DaemonState& state, Request& request) {
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    return json_answer({{"suggestions", records_json(state.state.suggestions().list_skill_suggestions())}});
  } catch (const std::exception& e) {
    return error_response(500, e);
  }
}

Response apply_skill_suggestion(const DaemonState& state, Request& request) {
  const std::string id = path_id(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    // Resolving comes first because it returns the suggestion whose skill id, title and content
    // the new skill is made from. The title is passed where create_skill takes a description.
    const state::SkillSuggestion suggestion =
        state.state.suggestions().resolve_skill_suggestion(id, state::Resolution::Apply);
    const skills::Skill skill =
        skills::create_skill(state.paths.skills_dir, suggestion.skill_id, suggestion.title, suggestion.content);
    // This id is the suggestion's, from the path; the skill was created under skill_id.
    return json_answer({{"id", id}, {"skill", skills::skill_to_json(skill)}});
  } catch (const std::exception& e) {
    return error_response(400, e);
  }
}

Response reject_skill_suggestion(const DaemonState& state, Request& request) {
  const std::string id = path_id(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    state.state.suggestions().resolve_skill_suggestion(id, state::Resolution::Reject);
    // Reached only when resolving did not throw. The status is a fixed word, not read back from
    // the store.
    return json_answer({{"id", id}, {"status", "rejected"}});
  } catch (const std::exception& e) {
    return error_response(400, e);
  }
}

}  // namespace

void register_skill_routes(http_server::Router& router, const DaemonState& state) {
  add_route(router, state, "GET", "/api/skills", list_skills);
  add_route(router, state, "POST", "/api/skills", create_skill);
  add_route(router, state, "GET", "/api/skills/{id}", get_skill);
  // GET /api/skills/suggestions also fits the pattern /api/skills/{id} registered just before, so
  // this route relies on the router preferring a literal segment to a placeholder, not the first
  // match.
  add_route(router, state, "GET", "/api/skills/suggestions", list_skill_suggestions);
  add_route(router, state, "POST", "/api/skills/suggestions/{id}/apply", apply_skill_suggestion);
  add_route(router, state, "POST", "/api/skills/suggestions/{id}/reject", reject_skill_suggestion);
}

}  // namespace kelvane::daemon
