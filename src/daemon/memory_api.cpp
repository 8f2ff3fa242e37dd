/*
 * Serves the memory and memory suggestion routes and answers them in JSON. register_memory_routes
 * binds each handler to a method and path, and the handlers keep nothing between requests: what
 * lasts lives in the two stores reached through DaemonState. A handler sends back a denial from
 * auth_failed before it touches a store. An exception from a store becomes an error response, 500
 * for the two listings and 400 for the calls that change something.
 */
#include "daemon/routes.hpp"
#include "state/memory_store.hpp"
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
  // Pairs each JSON key with the member it fills, so a new member also needs an entry in this
  // tuple.
  static constexpr auto json_fields() {
    using R = MemoryRequest;
    return std::make_tuple(json::field("target", &R::target), json::field("content", &R::content));
  }
};

Response list_memory(const DaemonState& state, Request& request) {
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    return json_answer({{"memory", records_json(state.state.memory().list_memory())}});
  } catch (const std::exception& e) {
    return error_response(500, e);
  }
}

Response create_memory(const DaemonState& state, Request& request) {
  const auto body = json_body<MemoryRequest>(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  // The comparison is exact after trimming: " user " gets 1500, while "User", an empty target or
  // any other text gets 2500. The store still receives the target untrimmed.
  const std::uint64_t limit = text::trim(body.target) == "user" ? kUserMemoryChars : kAgentMemoryChars;
  try {
    return json_answer(
        state::to_json_value(state.state.memory().add_memory(body.target, body.content, limit)));
  } catch (const std::exception& e) {
    return error_response(400, e);
  }
}

Response forget_memory(const DaemonState& state, Request& request) {
  const QueryInput query(request);
  const std::optional<std::string> target = query.text("target");
  const std::string substring = query.required_text("substring");
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  // A missing or blank target means both stores of notes are searched; " user " narrows the list
  // to "user" alone.
  std::vector<std::string> targets = {"user", "memory"};
  if (target && !text::trim(*target).empty()) targets = {std::string(text::trim(*target))};
  std::uint64_t removed = 0;
  try {
    // Counts add up over the targets, so 2 removed from "user" and 1 from "memory" answer 3.
    for (const std::string& each : targets) removed += state.state.memory().forget_memory(each, substring);
  } catch (const std::exception& e) {
    return error_response(400, e);
  }
  return json_answer({{"removed", removed}});
}

Response list_memory_suggestions(const DaemonState& state, Request& request) {
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    return json_answer({{"suggestions", records_json(state.state.suggestions().list_memory_suggestions())}});
  } catch (const std::exception& e) {
    return error_response(500, e);
  }
}

Response apply_memory_suggestion(const DaemonState& state, Request& request) {
  const std::string id = path_id(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    const auto entry = state.state.suggestions().resolve_memory_suggestion(
        id, state::Resolution::Apply, kUserMemoryChars, kAgentMemoryChars);
    // The "memory" key stays in the answer as null when applying yields no entry. Spelling out the
    // null's type gives both branches of the conditional the same type.
    nlohmann::json memory = entry ? state::to_json_value(*entry) : nlohmann::json(nullptr);
    return json_answer({{"id", id}, {"memory", std::move(memory)}});
  } catch (const std::exception& e) {
    return error_response(400, e);
  }
}

Response reject_memory_suggestion(const DaemonState& state, Request& request) {
  const std::string id = path_id(request);
  if (auto denied = auth_failed(state, request.headers)) return std::move(*denied);
  try {
    // The result is dropped, so the answer is the same whatever entry comes back; only an
    // exception changes it. The budgets are passed because applying and rejecting share this call.
    state.state.suggestions().resolve_memory_suggestion(id, state::Resolution::Reject, kUserMemoryChars,
                                                        kAgentMemoryChars);
    return json_answer({{"id", id}, {"status", "rejected"}});
  } catch (const std::exception& e) {
    return error_response(400, e);
  }
}

}  // namespace

void register_memory_routes(http_server::Router& router, const DaemonState& state) {
  // One path serves three methods, so the method alone decides between listing, adding and
  // forgetting.
  add_route(router, state, "GET", "/api/memory", list_memory);
  add_route(router, state, "POST", "/api/memory", create_memory);
  add_route(router, state, "DELETE", "/api/memory", forget_memory);
  add_route(router, state, "GET", "/api/memory/suggestions", list_memory_suggestions);
  add_route(router, state, "POST", "/api/memory/suggestions/{id}/apply", apply_memory_suggestion);
  add_route(router, state, "POST", "/api/memory/suggestions/{id}/reject", reject_memory_suggestion);
}

}  // namespace kelvane::daemon
