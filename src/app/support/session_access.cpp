/*
 * Builds the two kinds of `SessionAccess`: one that has no store behind it and one that works on a
 * `SessionStore`. The store's two functions both end in a `StoredSessionLog`, which passes event
 * calls on to the session handle it owns. Each lambda holds its own copy of the store, so the
 * result can outlive the call that built it.
 */
#include "app/support/session_access.hpp"

#include "app/commands/service/not_available.hpp"
#include "cli/cli.hpp"
#include "config/app_paths.hpp"
#include "config/runtime_config.hpp"
#include "session/record/session_event.hpp"
#include "session/store/session_store.hpp"

namespace kelvane::app {
namespace {

Error no_session_store_error() { return not_available_error("Recording in a session"); }

// A stored session reached through its handle.
class StoredSessionLog : public SessionEventLog {
 public:
  explicit StoredSessionLog(session::SessionHandle handle) : handle_(std::move(handle)) {}
  std::vector<session::SessionEvent> load_events() override { return handle_.load_events(); }
  void append_event(const session::SessionEvent& event) override { handle_.append_event(event); }

 private:
  session::SessionHandle handle_;
};

// Keeps just the handle of what the load returns; `load_events` asks that handle again when the
// events are wanted.
std::unique_ptr<SessionEventLog> load_stored(const session::SessionStore& store, std::string_view id) {
  return std::make_unique<StoredSessionLog>(store.load(id).handle);
}

}  // namespace

SessionAccess no_session_access() {
  SessionAccess access;
  access.load = [](std::string_view) -> std::unique_ptr<SessionEventLog> { throw no_session_store_error(); };
  access.verification_session = [](const cli::Cli& cli,
                                   const config::SessionSettings&) -> std::unique_ptr<SessionEventLog> {
    // A session asked for by name cannot be silently ignored, so it throws; otherwise null tells
    // the caller to go on unrecorded.
    if (cli.session) throw no_session_store_error();
    return nullptr;
  };
  return access;
}

SessionAccess store_session_access(const config::AppPaths& paths, std::optional<std::filesystem::path> cwd) {
  // Learn and verify record without the search index: the next listing or
  // load indexes what they wrote.
  const session::SessionStore store(paths.sessions_dir);
  SessionAccess access;
  access.load = [store](std::string_view id) { return load_stored(store, id); };
  access.verification_session =
      [store, cwd = std::move(cwd)](
          const cli::Cli& cli,
          const config::SessionSettings& new_session) -> std::unique_ptr<SessionEventLog> {
    if (cli.session) return load_stored(store, *cli.session);
    // The newest session of this directory; an unknown directory matches
    // only a session recorded with an empty one.
    const std::filesystem::path here = cwd.value_or(std::filesystem::path());
    // The first match is taken, so "newest" rests on the order in which `list_sessions` returns
    // the sessions.
    for (const session::SessionMetadata& metadata : store.list_sessions()) {
      if (metadata.cwd == here) return load_stored(store, metadata.id);
    }
    return with_context(
        [&] { return "create verification session under " + store.root().string(); },
        [&] {
          // An unknown directory is an error only here, where a new session must record one;
          // `--session` or a match above gets by without it. Thrown inside the callback, the error
          // carries the context about creating the session.
          if (!cwd) throw Error("resolve current working directory");
          return std::make_unique<StoredSessionLog>(store.create_session(session::NewSession{
              .cwd = *cwd, .model = new_session.model, .api_base_url = new_session.api_base_url}));
        });
  };
  return access;
}

}  // namespace kelvane::app
