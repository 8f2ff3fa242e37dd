#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "context/context_store.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/session_handle.hpp"
#include "store_fixture.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"

namespace kelvane::session {
namespace {

namespace stdfs = std::filesystem;
namespace hosted = kelvane::testing::hosted;
using namespace store_testing;
using kelvane::testing::error_of;
using kelvane::testing::read_text;
using kelvane::testing::Reply;
using kelvane::testing::StandIn;
using kelvane::testing::write_text;

// Both paths contain the id that synced_session has its registration return; the two must change
// together, or the routes no longer match the requests.
constexpr const char* kPushedEventsPath = "/v1/kelvane/sessions/rs_1/events";
constexpr const char* kPushedHandlesPath = "/v1/kelvane/sessions/rs_1/context-handles";

std::shared_ptr<const client::OpenAiClient> client_for(const StandIn& svc) {
  config::RuntimeConfig cfg;
  cfg.api_base_url = svc.base_url();
  cfg.api_key = "k1";
  cfg.model = "m1";
  client::ClientTuning tuning;
  // Shortens the wait between attempts to a millisecond, so the cases that retry do not slow the
  // tests.
  tuning.push_retry_step = std::chrono::milliseconds(1);
  return std::make_shared<const client::OpenAiClient>(cfg, tuning);
}

// Gives each test a store, a session with a chosen number of events, and views of what that
// session left on disk. The helper for acknowledgements reads the file instead of asking the
// handle, so the tests see what a later process would find. Context stores are opened anew on the
// session directory for each use, and thus share their handles through the disk alone.
class RemotePushTest : public StoreTest {
 protected:
  /// A new session registered as "rs_1" holding `events` user messages.
  SessionHandle synced_session(std::size_t events, bool registered = true,
                               stdfs::path cwd = "/work/shop") const {
    NewSession session{.cwd = std::move(cwd), .model = "m1", .api_base_url = "u"};
    // Without this callback the session gets no remote id, which is how a purely local session is
    // made.
    if (registered) {
      session.register_remote = [](const protocol::RemoteSessionCreateRequest&, std::stop_token) {
        protocol::RemoteSessionView view;
        view.id = "rs_1";
        return view;
      };
    }
    const SessionHandle handle = store_.create_session(session);
    std::vector<SessionEvent> batch;
    for (std::size_t i = 0; i < events; ++i)
      batch.push_back(user("m" + std::to_string(i), static_cast<int>(i)));
    handle.append_events_batch(std::move(batch));
    return handle;
  }

  static std::uint64_t acknowledged_on_disk(const SessionHandle& handle) {
    return read_metadata_file(handle.session_dir() / "session.json").remote_sync_seq;
  }

  static context::ContextStore contexts(const SessionHandle& handle) {
    return context::ContextStore::for_session(handle.session_dir());
  }

  const SessionStore store_ = store();
};

TEST_F(RemotePushTest, PendingEventsGoOutInBatchesEachAcknowledgementStored) {
  StandIn svc;
  const SessionHandle handle = synced_session(450);
  handle.set_sync_client(client_for(svc));
  std::vector<std::uint64_t> acknowledged_at_arrival;
  std::uint64_t held = 0;
  svc.on("POST", kPushedEventsPath).handle([&](const testing::RecordedRequest& r) {
    // Records what is on disk while a batch is still unanswered. Stopping at three entries also
    // keeps the handler from reading "session.json" after the test has damaged it.
    if (acknowledged_at_arrival.size() < 3) acknowledged_at_arrival.push_back(acknowledged_on_disk(handle));
    const std::uint64_t first = held + 1;
    // The running total gives answers that continue from each other: 1 to 200, 201 to 400, 401 to
    // 450.
    held += r.json().at("events").size();
    return Reply::json(200, hosted::pushed_events(first, held));
  });

  handle.sync_pending_events();
  const auto sent = svc.requests_to("POST", kPushedEventsPath);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : sent) sizes.push_back(r.json().at("events").size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  // Each acknowledgement is written before the next batch leaves, so a push that breaks off
  // resumes after the last accepted batch.
  EXPECT_EQ(acknowledged_at_arrival, (std::vector<std::uint64_t>{0, 200, 400}));
  EXPECT_EQ(acknowledged_on_disk(handle), 450u);
  EXPECT_EQ(handle.snapshot().remote_sync_seq, 450u);

  const nlohmann::json first = sent[0].json().at("events").at(0);
  EXPECT_EQ(first.at("kind"), "user_message");
  EXPECT_EQ(first.at("at"), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(first.at("payload"), handle.load_events().at(0).to_json_value());

  // Only what came after the acknowledgement goes out next time.
  handle.append_event(user("later", 500));
  handle.sync_pending_events();
  ASSERT_EQ(svc.count("POST", kPushedEventsPath), 4u);
  EXPECT_EQ(svc.requests_to("POST", kPushedEventsPath)[3].json().at("events").size(), 1u);

  // An acknowledgement at or past the end of the log sends nothing.
  handle.sync_pending_events();
  EXPECT_EQ(svc.count("POST", kPushedEventsPath), 4u);

  // A "session.json" that does not read makes the whole log pending again.
  write_text(handle.session_dir() / "session.json", "{");
  handle.sync_pending_events();
  // The 451 events go out again as 200, 200 and 51, three requests on top of the earlier four. The
  // service counts on from 451 and answers the first of these with 651, yet the remaining batches
  // still follow.
  EXPECT_EQ(svc.count("POST", kPushedEventsPath), 7u);
}

TEST_F(RemotePushTest, FailedBatchesAreRetriedOrReported) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t requests;
    std::optional<std::string> error;  // nothing: success
    std::uint64_t acknowledged;
  };
  // The 250 events make two batches, of 200 and 50. A 503 or 429 is tried up to three times in
  // all, while 500 and 400 fail at once. The 429 case lists one reply because the route repeats
  // its last one. When the second batch fails, the 200 events already accepted stay acknowledged.
  // A response body is trimmed and added to the message; without one the message ends at the
  // status.
  const Case cases[] = {
      {"503, then accepted",
       {Reply::status(503), Reply::json(200, hosted::pushed_events(1, 200)),
        Reply::json(200, hosted::pushed_events(201, 250))},
       3,
       std::nullopt,
       250},
      {"429 three times",
       {Reply::status(429)},
       3,
       "push remote session events failed with 429 Too Many Requests",
       0},
      {"500 is not retried",
       {Reply::text(500, " down ")},
       1,
       "push remote session events failed with 500 Internal Server Error: down",
       0},
      {"an answer without last_seq",
       {Reply::json(200, R"({"first_seq":1})")},
       1,
       "parse push events response",
       0},
      {"the second batch fails",
       {Reply::json(200, hosted::pushed_events(1, 200)), Reply::status(400)},
       2,
       "push remote session events failed with 400 Bad Request",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn svc;
    auto route = svc.on("POST", kPushedEventsPath);
    for (const auto& r : c.replies) route.reply(r);
    svc.on("POST", kPushedHandlesPath).json(200, hosted::pushed(1));
    const SessionHandle handle = synced_session(250);
    contexts(handle).create_handle({.label = "a", .payload = nlohmann::json("x")});
    handle.set_sync_client(client_for(svc));

    if (c.error) {
      // The front of the chain is the outermost message, the one that names the step that failed.
      EXPECT_EQ(error_of([&] { handle.sync_pending_events(); }).chain().front(), *c.error);
    } else {
      handle.sync_pending_events();
    }
    EXPECT_EQ(svc.count("POST", kPushedEventsPath), c.requests);
    EXPECT_EQ(acknowledged_on_disk(handle), c.acknowledged);
    // Handles follow only a complete push of the events.
    EXPECT_EQ(svc.count("POST", kPushedHandlesPath), c.error ? 0u : 1u);
  }
}

TEST_F(RemotePushTest, AnAcknowledgementPastWhatWasSentIsStoredAsWhatWasSent) {
  // Another process pushed the same events meanwhile, so the service counts
  // them twice; the log's own events after the first 250 must still go out.
  StandIn svc;
  svc.on("POST", kPushedEventsPath)
      .json(200, hosted::pushed_events(1, 400))
      .json(200, hosted::pushed_events(401, 500))
      .json(200, hosted::pushed_events(501, 600));
  const SessionHandle handle = synced_session(250);
  handle.set_sync_client(client_for(svc));
  handle.sync_pending_events();
  // The first batch holds 200 events but is answered with 400. Stored as it came, that number
  // would lie past the end of the log and the other 50 would never be sent. Taken as 200, it lets
  // the second batch go out, whose answer of 500 is stored as 250.
  EXPECT_EQ(acknowledged_on_disk(handle), 250u);
  handle.append_event(user("later", 500));
  handle.sync_pending_events();
  const auto sent = svc.requests_to("POST", kPushedEventsPath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].json().at("events").size(), 1u);
  // The answer says 600, but the log holds 251 events, so 251 is stored.
  EXPECT_EQ(acknowledged_on_disk(handle), 251u);
}

TEST_F(RemotePushTest, NothingIsSentWithoutClientOrRemoteId) {
  StandIn svc;
  const SessionHandle without_client = synced_session(3);
  // Both sessions have events and a handle waiting, so the silence comes from the absent client or
  // remote id and not from having nothing to send.
  contexts(without_client).create_handle({.label = "a", .payload = nlohmann::json("x")});
  without_client.sync_pending_events();

  const SessionHandle local = synced_session(3, /*registered=*/false);
  contexts(local).create_handle({.label = "a", .payload = nlohmann::json("x")});
  local.set_sync_client(client_for(svc));
  local.sync_pending_events();

  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(acknowledged_on_disk(local), 0u);
}

TEST_F(RemotePushTest, ChangedHandlesGoOutInBatchesThenTheMarkerRecordsThem) {
  StandIn svc;
  svc.on("POST", kPushedEventsPath).json(200, hosted::pushed_events(1, 1));
  svc.on("POST", kPushedHandlesPath).json(200, hosted::pushed(64));
  const SessionHandle handle = synced_session(1);
  handle.set_sync_client(client_for(svc));
  std::uint64_t generation = 0;
  for (int i = 0; i < 65; ++i) {
    // The marker is expected to hold the sum of the handles' sizes. A size counts the payload as
    // JSON text, quotes included: ten one-digit texts of 3 bytes and 55 two-digit texts of 4 bytes
    // make 250.
    generation += contexts(handle)
                      .create_handle({.label = "h", .payload = nlohmann::json(std::to_string(i))})
                      .byte_size;
  }

  handle.sync_pending_events();
  const auto sent = svc.requests_to("POST", kPushedHandlesPath);
  // A request takes at most 64 handles, so 65 is the smallest number that needs a second one.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json().at("handles").size(), 64u);
  EXPECT_EQ(sent[1].json().at("handles").size(), 1u);
  const nlohmann::json record = sent[0].json().at("handles").at(0);
  EXPECT_EQ(record.at("handle_kind"), "file");
  EXPECT_EQ(record.at("label"), "h");
  const stdfs::path marker = handle.session_dir() / ".context-handles-synced";
  EXPECT_EQ(read_text(marker), std::to_string(generation));

  // Unchanged handles are not sent again.
  handle.sync_pending_events();
  EXPECT_EQ(svc.count("POST", kPushedHandlesPath), 2u);
}

// Staleness is judged against the session's workspace, where a relative
// source path was taken from.
TEST_F(RemotePushTest, AStaleHandleGoesOutWithItsLabelMarked) {
  StandIn svc;
  svc.on("POST", kPushedEventsPath).json(200, hosted::pushed_events(1, 1));
  svc.on("POST", kPushedHandlesPath).json(200, hosted::pushed(1));
  const stdfs::path workspace = dir_.path() / "workspace";
  write_text(workspace / "src.txt", "old");
  const SessionHandle handle = synced_session(1, true, workspace);
  handle.set_sync_client(client_for(svc));
  // The modification time has to be taken before it is moved forward below, since the difference
  // between the two is what makes the handle stale.
  contexts(handle).create_handle({.label = "src.txt",
                                  .payload = nlohmann::json("old"),
                                  .source_path = "src.txt",
                                  .source_modified_at = context::source_modified_time(workspace, "src.txt")});
  // Setting the time directly avoids depending on the clock resolution of the file system, where a
  // quick rewrite could leave the time as it was. The content stays "old", so the newer time alone
  // marks the handle.
  stdfs::last_write_time(workspace / "src.txt",
                         stdfs::last_write_time(workspace / "src.txt") + std::chrono::seconds(5));

  handle.sync_pending_events();
  const auto sent = svc.requests_to("POST", kPushedHandlesPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json().at("handles").at(0).at("label"), "src.txt [stale]");
}

TEST_F(RemotePushTest, TheMarkerDecidesWhetherHandlesAreSent) {
  struct Case {
    std::optional<std::string> marker;  // nothing: no file
    bool sent;
  };
  // One handle of 42 bytes: a quoted text of 40 characters.
  const Case cases[] = {
      {std::nullopt, true}, {"42", false},
      {" 42 \n", false},    {"+42", false},
      {"41", true},         {"42x", true},
      {"-42", true},        {"forty-two", true},
      {"", true},           {"18446744073709551658", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker.value_or("(none)"));
    StandIn svc;
    svc.on("POST", kPushedHandlesPath).json(200, hosted::pushed(1));
    const SessionHandle handle = synced_session(0);
    ASSERT_EQ(contexts(handle)
                  .create_handle({.label = "a", .payload = nlohmann::json(std::string(40, 'x'))})
                  .byte_size,
              42u);
    const stdfs::path marker = handle.session_dir() / ".context-handles-synced";
    if (c.marker) write_text(marker, *c.marker);

    // Called directly, with no events in the log, so the marker alone decides the outcome.
    SessionHandle::sync_context_handles(*client_for(svc), "rs_1", handle.session_dir(), "/work/shop");
    EXPECT_EQ(svc.count("POST", kPushedHandlesPath), c.sent ? 1u : 0u);
    if (c.sent) {
      // A successful push replaces whatever the marker held, including text that was not a number,
      // so the next comparison can match.
      EXPECT_EQ(read_text(marker), "42");
    }
  }
}

TEST_F(RemotePushTest, AFailedHandlePushIsOnlyLogged) {
  StandIn svc;
  svc.on("POST", kPushedEventsPath).json(200, hosted::pushed_events(1, 2));
  svc.on("POST", kPushedHandlesPath).status(503);
  const SessionHandle handle = synced_session(2);
  contexts(handle).create_handle({.label = "a", .payload = nlohmann::json("x")});
  handle.set_sync_client(client_for(svc));
  clear_log();

  handle.sync_pending_events();
  EXPECT_EQ(acknowledged_on_disk(handle), 2u);
  // Unlike events, handles are not retried on a 503. With no marker written, they remain due at
  // the next sync.
  EXPECT_EQ(svc.count("POST", kPushedHandlesPath), 1u);  // a single attempt
  EXPECT_EQ(logged("context handle sync flush failed").size(), 1u);
  EXPECT_FALSE(stdfs::exists(handle.session_dir() / ".context-handles-synced"));

  // No handles, or no directory for them: nothing is sent or written.
  stdfs::remove_all(handle.session_dir() / "contexts");
  handle.sync_pending_events();
  stdfs::create_directory(handle.session_dir() / "contexts");
  handle.sync_pending_events();
  // The count stays at 1 although no marker says the handles were sent, because an empty or absent
  // directory leaves nothing to push.
  EXPECT_EQ(svc.count("POST", kPushedHandlesPath), 1u);
  EXPECT_FALSE(stdfs::exists(handle.session_dir() / ".context-handles-synced"));
}

}  // namespace
}  // namespace kelvane::session
