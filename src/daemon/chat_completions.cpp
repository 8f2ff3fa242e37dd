#include "daemon/routes.hpp"

namespace kelvane::daemon {

// Placeholder for the routes of the chat-completions endpoint.
void register_chat_routes(http_server::Router& router, const DaemonState& state) {
  (void)router;
  (void)state;
}

}  // namespace kelvane::daemon
