/*
 * Answers the HTTP requests that list, read and search stored sessions. Each handler checks the
 * request's headers before it touches the store, then builds a store for that one request and
 * turns the result into JSON. Reading and searching meet in the daemon's database: the store
 * indexes into it, and the search then queries that index.
 */
#include "daemon/routes.hpp"
#include "session/store/session_store.hpp"
#include "state/session_index.hpp"

namespace kelvane::daemon {
namespace {

// A store for this request only, indexing into the daemon's database so that
// what the request reads becomes searchable.
session::SessionStore request_session_store(const DaemonState& state) {
  return session::SessionStore(state.paths.sessions_dir, state.state);
}

Response list_sessions(const DaemonState& state, Request& request) {
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  std::vector<session::SessionMetadata> sessions;
  try {
    sessions = request_session_store(state).list_sessions();
  } catch (const std::exception& e) {
    return error_response(500, e);
  }
  // An array from the start, so that no sessions gives [] and not null, the value of a default
  // nlohmann::json.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& metadata : sessions) list.push_back(session::to_json_value(metadata));
  return json_answer({{"sessions", std::move(list)}});
}

Response get_session(const DaemonState& state, Request& request) {
  const std::string id = path_id(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    // The store refuses an id that is not a plain directory name ("..",
    // "a/b", control bytes) before it touches a path.
    const session::LoadedSession loaded = request_session_store(state).load(id);
    nlohmann::json events = nlohmann::json::array();
    for (const auto& event : loaded.events) events.push_back(event.to_json_value());
    return json_answer({{"events", std::move(events)}, {"session", session::to_json_value(loaded.metadata)}});
  } catch (const std::exception& e) {
    // Whatever is thrown while loading or converting answers 404, not only an unknown id.
    return error_response(404, e);
  }
}

Response search_sessions(const DaemonState& state, Request& request) {
  const QueryInput query(request);
  const std::string q = query.required_text("q");
  const std::uint64_t limit = query.unsigned_number("limit").value_or(25);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    // Brings the index up to date before the query, so that the search also covers sessions no
    // request has read yet. A failure here answers 500, while one in the query below answers 400,
    // hence the two try blocks.
    request_session_store(state).reindex_all_sessions();
  } catch (const std::exception& e) {
    return error_response(500, e);
  }
  try {
    return json_answer({{"results", records_json(state.state.session_index().search_sessions(q, limit))}});
  } catch (const std::exception& e) {
    return error_response(400, e);
  }
}

}  // namespace

void register_session_routes(http_server::Router& router, const DaemonState& state) {
  add_route(router, state, "GET", "/api/sessions", list_sessions);
  add_route(router, state, "GET", "/api/sessions/{id}", get_session);
  add_route(router, state, "GET", "/api/search/sessions", search_sessions);
}

}  // namespace kelvane::daemon
