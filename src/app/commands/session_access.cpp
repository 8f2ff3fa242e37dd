/*
 * Provides a session access without a store behind it: loading throws, and a verification session
 * is refused only when one was named.
 */
#include "app/commands/session_access.hpp"

#include "app/commands/not_available.hpp"

namespace kelvane::app {
namespace {

Error no_session_store_error() { return not_available_error("Recording in a session"); }

}  // namespace

SessionAccess no_session_access() {
  SessionAccess access;
  access.load = [](std::string_view) -> std::unique_ptr<SessionEventLog> { throw no_session_store_error(); };
  access.verification_session = [](const cli::Cli& cli,
                                   const config::SessionSettings&) -> std::unique_ptr<SessionEventLog> {
    if (cli.session) throw no_session_store_error();
    // With no session named, null means nothing is recorded; callers must expect it.
    return nullptr;
  };
  return access;
}

}  // namespace kelvane::app
