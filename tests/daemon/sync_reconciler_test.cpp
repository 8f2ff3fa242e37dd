// The daemon's synchroniser: started from config.toml alone, it pushes what
// the sessions on disk hold that the service lacks, for as long as it runs.

#include "daemon/sync_reconciler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/record/session_event.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/session_store.hpp"
#include "support/eventually.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/kelvane_home.hpp"
#include "support/stand_in.hpp"

namespace kelvane::daemon {
namespace {

namespace hosted = kelvane::testing::hosted;
using testing::KelvaneHome;
using testing::StandIn;

// A session registered as "r_daemon" with `events` messages, none sent.
std::string unsent_session(const KelvaneHome& home, int events) {
  const session::SessionStore store(home.paths().sessions_dir);
  const session::SessionHandle handle = store.create_session(
      {.cwd = home.path(),
       .model = "m1",
       .register_remote = [](const protocol::RemoteSessionCreateRequest&, std::stop_token) {
         protocol::RemoteSessionView view;
         view.id = "r_daemon";
         return view;
       }});
  for (int i = 0; i < events; ++i) {
    handle.append_event(
        session::SessionEvent::UserMessage{time::now_utc(), "m" + std::to_string(i), std::nullopt});
  }
  return handle.snapshot().id;
}

// Reads the number back from session.json on each call, so a caller that polls it sees progress as
// soon as it reaches the disk.
std::uint64_t acknowledged(const KelvaneHome& home, const std::string& id) {
  return session::read_metadata_file(home.paths().sessions_dir / id / "session.json").remote_sync_seq;
}

TEST(SyncReconciler, PushesWhatTheSessionsHoldUntilItsHandleIsDropped) {
  KelvaneHome home;
  StandIn svc;
  hosted::serve_catalogue(svc, "m1");
  auto received = hosted::serve_sync_pushes(svc);
  home.write_config("api_base_url = \"" + svc.base_url() + "\"\napi_key = \"k-daemon\"\nmodel = \"m1\"\n");
  const std::string id = unsent_session(home, 3);
  {
    // The handle lives only in this block, so it is gone before the requests are counted below.
    task::JoinHandle<void> sync = spawn_sync_reconciler(home.paths());
    // The push happens in the background, hence the polling; ASSERT ends the test here if the
    // number never reaches 3.
    ASSERT_TRUE(testing::eventually([&] { return acknowledged(home, id) == 3; }));
  }
  const auto sent = svc.requests_to("POST", "/v1/kelvane/sessions/r_daemon/events");
  // Three events but one request: they must travel together, where a push per event would give
  // three.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-api-key"), "k-daemon");
  EXPECT_EQ(received->events_of("r_daemon").size(), 3u);
}

TEST(SyncReconciler, StartsNothingWithoutAKeyAndAModelInTheFile) {
  const std::vector<std::string> configs = {
      "",                                         // no file at all
      "api_base_url = \"B\"\nmodel = \"m1\"\n",   // no key
      "api_base_url = \"B\"\napi_key = \"k\"\n",  // no model
      "api_key = [\n",                            // unreadable
  };
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    KelvaneHome home;
    StandIn svc;
    std::string text = config;
    if (const auto at = text.find('B'); at != std::string::npos) text.replace(at, 1, svc.base_url());
    if (!text.empty()) home.write_config(text);
    // With two unsent messages waiting, an empty request list cannot just mean that there was
    // nothing to push.
    unsent_session(home, 2);
    const task::JoinHandle<void> sync = spawn_sync_reconciler(home.paths());
    // Checked without waiting: the handle must already be finished when it is returned.
    EXPECT_TRUE(sync.is_finished());  // no loop runs
    EXPECT_TRUE(svc.requests().empty());
  }
}

}  // namespace
}  // namespace kelvane::daemon
