#include "daemon/server/routes.hpp"
#include "state/artifact_store.hpp"

namespace kelvane::daemon {
namespace {

// How many of the newest workstream reports a workstream's own id is looked
// for among.
constexpr std::uint64_t kWorkstreamSearchDepth = 200;

constexpr std::string_view kMergesUnavailable = "Agentic merges are not available in this build.";

// The workstream artifact whose own id, or whose report's "id", is `id`.
std::optional<state::AgenticArtifactRecord> find_workstream_artifact(const state::LocalState& db,
                                                                     std::string_view id) {
  for (state::AgenticArtifactRecord& artifact :
       db.artifacts().list_agentic_artifacts("workstream", kWorkstreamSearchDepth)) {
    const auto own = artifact.payload.is_object() ? artifact.payload.find("id") : artifact.payload.end();
    if (artifact.id == id || (own != artifact.payload.end() && own->is_string() && *own == id)) {
      return std::move(artifact);
    }
  }
  return std::nullopt;
}

struct ArtifactListQuery {
  std::optional<std::string> kind;
  std::uint64_t limit;

  static ArtifactListQuery take(const Request& request) {
    const QueryInput query(request);
    return {query.text("kind"), query.unsigned_number("limit").value_or(100)};
  }
};

Response list_agentic_artifacts(const DaemonState& state, const ArtifactListQuery& query) {
  return json_answer(
      {{"artifacts", records_json(state.state.artifacts().list_agentic_artifacts(query.kind, query.limit))}});
}

Response get_agentic_artifact(const DaemonState& state, const PathId& path) {
  std::optional<state::AgenticArtifactRecord> found = state.state.artifacts().get_agentic_artifact(path.id);
  if (!found) found = find_workstream_artifact(state.state, path.id);
  if (!found) return error_response(404, "agentic artifact not found");
  return json_answer(state::to_json_value(*found));
}

// Merging and undoing need the agentic workspaces, which this build does
// not have: the routes exist and check the token, then say so.
Response agentic_merges_unavailable(const DaemonState&) { return error_response(400, kMergesUnavailable); }

}  // namespace

void register_agentic_routes(RouteTable& routes) {
  routes.add(Access::Token, "GET", "/api/agentic/artifacts", list_agentic_artifacts);
  routes.add(Access::Token, "GET", "/api/agentic/artifacts/{id}", get_agentic_artifact);
  routes.add(Access::Token, "POST", "/api/agentic/workstreams/{id}/merge", agentic_merges_unavailable);
  routes.add(Access::Token, "POST", "/api/agentic/merges/undo", agentic_merges_unavailable);
  routes.add(Access::Token, "POST", "/api/agentic/merges/{id}/undo", agentic_merges_unavailable);
}

}  // namespace kelvane::daemon
