/*
 * Serves the HTTP routes for stored memory entries and for the suggestions that may become
 * entries. Requests arrive as a JSON body, a query string or an id in the path, and each handler
 * passes them to the memory or suggestion store and wraps the result in a JSON object. The two
 * character budgets below are shared: adding an entry picks one by target, while resolving a
 * suggestion hands over both.
 */
#include "daemon/server/routes.hpp"
#include "state/memory_store.hpp"
#include "state/record_fields.hpp"
#include "state/suggestion_store.hpp"
#include "text/unicode.hpp"

namespace kelvane::daemon {
namespace {

// The daemon's own budgets; the configured limits are the controller's.
constexpr std::uint64_t kUserMemoryChars = 1500;
constexpr std::uint64_t kAgentMemoryChars = 2500;

struct MemoryRequest {
  std::string target;
  std::string content;

  static constexpr std::string_view json_name = "MemoryRequest";
  static constexpr auto json_fields() {
    using R = MemoryRequest;
    return json::field_list(json::field("target", &R::target), json::field("content", &R::content));
  }
};

struct ForgetMemoryQuery {
  std::optional<std::string> target;
  std::string substring;

  // `substring` must be given, while `target` may be left out, which widens the removal to both
  // targets.
  static ForgetMemoryQuery take(const Request& request) {
    const QueryInput query(request);
    return {query.text("target"), query.required_text("substring")};
  }
};

Response list_memory(const DaemonState& state) {
  return value_answer(json::Object{{"memory", record_list(state.state.memory().list_memory())}});
}

Response create_memory(const DaemonState& state, const JsonBody<MemoryRequest>& body) {
  // Trimming serves only this choice: " user " gets the budget of 1500, and the store still
  // receives the target as sent. Any other target, "User" included, gets 2500.
  const std::uint64_t limit = text::trim(body.target) == "user" ? kUserMemoryChars : kAgentMemoryChars;
  return value_answer(record_fields(state.state.memory().add_memory(body.target, body.content, limit)));
}

Response forget_memory(const DaemonState& state, const ForgetMemoryQuery& query) {
  std::vector<std::string> targets = {"user", "memory"};
  // A blank target counts as none, so both lists are searched; " user " narrows the search to
  // "user".
  if (query.target && !text::trim(*query.target).empty()) targets = {std::string(text::trim(*query.target))};
  std::uint64_t removed = 0;
  for (const std::string& each : targets)
    removed += state.state.memory().forget_memory(each, query.substring);
  // The sum over the targets searched: 2 removed from "user" and 1 from "memory" answer 3.
  return value_answer(json::Object{{"removed", removed}});
}

Response list_memory_suggestions(const DaemonState& state) {
  return value_answer(
      json::Object{{"suggestions", record_list(state.state.suggestions().list_memory_suggestions())}});
}

Response apply_memory_suggestion(const DaemonState& state, const PathId& path) {
  // The request carries only the suggestion's id, so its target is unknown here and both budgets
  // go along.
  const auto entry = state.state.suggestions().resolve_memory_suggestion(path.id, state::Resolution::Apply,
                                                                         kUserMemoryChars, kAgentMemoryChars);
  // The store may return no entry; the request still succeeds, with an empty value under "memory".
  json::Value memory = entry ? record_fields(*entry) : json::Value();
  return value_answer(json::Object{{"id", path.id}, {"memory", std::move(memory)}});
}

Response reject_memory_suggestion(const DaemonState& state, const PathId& path) {
  // The result is dropped: the answer needs only the id, and a throwing store never reaches it.
  state.state.suggestions().resolve_memory_suggestion(path.id, state::Resolution::Reject, kUserMemoryChars,
                                                      kAgentMemoryChars);
  return value_answer(json::Object{{"id", path.id}, {"status", std::string("rejected")}});
}

}  // namespace

void register_memory_routes(RouteTable& routes) {
  routes.add(Access::Token, "GET", "/api/memory", list_memory);
  routes.add(Access::Token, "POST", "/api/memory", create_memory, FailsWith{400});
  routes.add(Access::Token, "DELETE", "/api/memory", forget_memory, FailsWith{400});
  routes.add(Access::Token, "GET", "/api/memory/suggestions", list_memory_suggestions);
  routes.add(Access::Token, "POST", "/api/memory/suggestions/{id}/apply", apply_memory_suggestion,
             FailsWith{400});
  routes.add(Access::Token, "POST", "/api/memory/suggestions/{id}/reject", reject_memory_suggestion,
             FailsWith{400});
}

}  // namespace kelvane::daemon
