/*
 * Serves the HTTP routes that list and read agentic artifacts, merge a workstream and undo a
 * merge. The table at the bottom pairs each method and path with a handler, whose parameter types
 * say what it takes from the request. Handlers keep nothing between requests: they reach the
 * stores through `DaemonState` and turn a record or a merge report into the answer.
 */
#include "agentic/merge/merge.hpp"
#include "daemon/server/routes.hpp"
#include "state/artifact_store.hpp"
#include "state/record_fields.hpp"

namespace kelvane::daemon {
namespace {

struct ArtifactListQuery {
  std::optional<std::string> kind;
  std::uint64_t limit;

  // Without `limit` the store is asked for 100 artifacts; a given number is passed on unchanged.
  static ArtifactListQuery take(const Request& request) {
    const QueryInput query(request);
    return {query.text("kind"), query.unsigned_number("limit").value_or(100)};
  }
};

Response list_agentic_artifacts(const DaemonState& state, const ArtifactListQuery& query) {
  return value_answer(json::Object{
      {"artifacts", record_list(state.state.artifacts().list_agentic_artifacts(query.kind, query.limit))}});
}

Response get_agentic_artifact(const DaemonState& state, const PathId& path) {
  const std::optional<state::AgenticArtifactRecord> found =
      agentic::find_agentic_artifact_or_workstream(state.state, path.id);
  // A missing record arrives as an empty optional, not as an exception, so the 404 is made here
  // and the route needs no `FailsWith`.
  if (!found) return error_response(404, "agentic artifact not found");
  return value_answer(record_fields(*found));
}

// Merges and undos write the source tree named by the stored report; the
// merge service checks every file before it writes any and serialises
// merges and undos under its lock, so a request only hands it the id.
Response merge_agentic_workstream(const DaemonState& state, const PathId& path) {
  return json_answer(agentic::merge_workstream_by_id(state.state, path.id).to_value());
}

// With no id in the path, `std::nullopt` leaves the choice of merge to the service.
Response undo_agentic_merge_latest(const DaemonState& state) {
  return json_answer(agentic::undo_merge_by_id(state.state, std::nullopt).to_value());
}

Response undo_agentic_merge(const DaemonState& state, const PathId& path) {
  return json_answer(agentic::undo_merge_by_id(state.state, path.id).to_value());
}

}  // namespace

void register_agentic_routes(RouteTable& routes) {
  routes.add(Access::Token, "GET", "/api/agentic/artifacts", list_agentic_artifacts);
  routes.add(Access::Token, "GET", "/api/agentic/artifacts/{id}", get_agentic_artifact);
  routes.add(Access::Token, "POST", "/api/agentic/workstreams/{id}/merge", merge_agentic_workstream,
             FailsWith{400});
  routes.add(Access::Token, "POST", "/api/agentic/merges/undo", undo_agentic_merge_latest, FailsWith{400});
  routes.add(Access::Token, "POST", "/api/agentic/merges/{id}/undo", undo_agentic_merge, FailsWith{400});
}

}  // namespace kelvane::daemon
