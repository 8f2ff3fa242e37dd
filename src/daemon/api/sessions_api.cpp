#include "daemon/server/routes.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"
#include "state/record_fields.hpp"
#include "state/session_index.hpp"

namespace kelvane::daemon {
namespace {

// A store for this request only, indexing into the daemon's database so that
// what the request reads becomes searchable.
session::SessionStore request_session_store(const DaemonState& state) {
  return session::SessionStore(state.paths.sessions_dir, state.state);
}

/// A session's metadata as a value, read back from its JSON text.
json::Value metadata_value(const session::SessionMetadata& metadata) {
  return detail::written_value(session::to_pretty_json(metadata));
}

Response list_sessions(const DaemonState& state) {
  const std::vector<session::SessionMetadata> sessions = request_session_store(state).list_sessions();
  json::Array list;
  list.reserve(sessions.size());
  for (const auto& metadata : sessions) list.push_back(metadata_value(metadata));
  return value_answer(json::Object{{"sessions", std::move(list)}});
}

Response get_session(const DaemonState& state, const PathId& path) {
  // The store refuses an id that is not a plain directory name ("..",
  // "a/b", control bytes) before it touches a path.
  const session::LoadedSession loaded = request_session_store(state).load(path.id);
  json::Array events;
  events.reserve(loaded.events.size());
  for (const auto& event : loaded.events) events.push_back(detail::written_value(event.to_json_text()));
  return value_answer(
      json::Object{{"events", std::move(events)}, {"session", metadata_value(loaded.metadata)}});
}

struct SessionSearchQuery {
  std::string q;
  std::uint64_t limit;

  static SessionSearchQuery take(const Request& request) {
    const QueryInput query(request);
    return {query.required_text("q"), query.unsigned_number("limit").value_or(25)};
  }
};

// A search the database refuses (its query syntax) is the client's mistake.
Response search_sessions(const DaemonState& state, const SessionSearchQuery& query) {
  failing_with(500, [&] { request_session_store(state).reindex_all_sessions(); });
  return value_answer(json::Object{
      {"results", record_list(state.state.session_index().search_sessions(query.q, query.limit))}});
}

}  // namespace

void register_session_routes(RouteTable& routes) {
  routes.add(Access::Token, "GET", "/api/sessions", list_sessions);
  routes.add(Access::Token, "GET", "/api/sessions/{id}", get_session, FailsWith{404});
  routes.add(Access::Token, "GET", "/api/search/sessions", search_sessions, FailsWith{400});
}

}  // namespace kelvane::daemon
