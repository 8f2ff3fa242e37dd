/*
 * Answers a search in four steps: read the arguments, open the state database, index the stored
 * sessions, query the index. Each step has its own `try`, so the first failure ends the call with
 * a summary naming that step. Indexing and query share one opened state.
 */
#include "controller/tool_calls/session_search_tool.hpp"

#include <optional>
#include <string>
#include <vector>

#include "controller/controller_parts.hpp"
#include "controller/tool_calls/structured_result.hpp"
#include "controller/tool_calls/tool_arguments.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"
#include "session/store/session_store.hpp"
#include "state/local_state.hpp"
#include "state/record_fields.hpp"
#include "state/session_index.hpp"

namespace kelvane::controller {
namespace {

constexpr std::string_view kSearchSessionsTool = "search_sessions";
// Stands in only for a missing limit; an explicit 0 is passed on as 0.
constexpr std::uint64_t kDefaultSearchHits = 8;

tools::ToolRunResult search_failure(std::string_view summary, std::string_view message) {
  return structured_failure(kSearchSessionsTool, summary, tools::Details{{"error", message}});
}

}  // namespace

tools::ToolRunResult search_sessions_tool(const config::RuntimeConfig& settings,
                                          const nlohmann::json& arguments) {
  SearchSessionsArgs args;
  try {
    args = read_tool_arguments<SearchSessionsArgs>(arguments);
  } catch (const std::exception& e) {
    return search_failure("invalid search_sessions arguments", e.what());
  }
  // Optional so that it can be opened inside the `try` and still live for the later steps.
  std::optional<state::LocalState> state;
  try {
    state.emplace(open_local_state(settings));
  } catch (const std::exception& e) {
    return search_failure("state unavailable", e.what());
  }
  try {
    // Must come before the query, which sees only what the index holds.
    session::SessionStore(settings.paths.sessions_dir, *state).reindex_all_sessions();
  } catch (const std::exception& e) {
    return search_failure("session indexing failed", e.what());
  }
  std::vector<state::SessionSearchResult> hits;
  try {
    hits = state->session_index().search_sessions(args.query, args.limit.value_or(kDefaultSearchHits));
  } catch (const std::exception& e) {
    return search_failure("session search failed", e.what());
  }
  tools::Details results = tools::Details::list();
  // Written and parsed back so that each hit nests as a JSON object, not as a quoted string.
  for (const auto& hit : hits) results.push_back(tools::Details(json::parse(json::write_record(hit))));
  // No hits is still a success, with "found 0 session match(es)" and an empty list.
  return structured_success(kSearchSessionsTool,
                            "found " + std::to_string(hits.size()) + " session match(es)",
                            tools::Details{{"results", std::move(results)}});
}

}  // namespace kelvane::controller
