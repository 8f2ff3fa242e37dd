#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/openai_client.hpp"
#include "config/runtime_config.hpp"
#include "context/context_handle.hpp"
#include "session/store/event_log.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/session_store.hpp"
#include "state/artifact_store.hpp"
#include "state/session_index.hpp"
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
using kelvane::testing::RecordedRequest;
using kelvane::testing::Reply;
using kelvane::testing::StandIn;
using kelvane::testing::write_text;
using nlohmann::json;

// The session paths name r1, the id that resume() asks for; tests that use other ids build their
// paths from the id.
constexpr const char* kRemoteSessionPath = "/v1/kelvane/sessions/r1";
constexpr const char* kRemotePagesPath = "/v1/kelvane/sessions/r1/events";
constexpr const char* kRemoteHandlesPath = "/v1/kelvane/sessions/r1/context-handles";
constexpr const char* kRemoteArtifactsPath = "/v1/kelvane/sessions/r1/artifacts";
constexpr const char* kRemoteGlobalStatePath = "/v1/kelvane/global-state";

// The payload is the event's own JSON, so a test can spoil it alone while the record keeps its
// place in the sequence.
json event_record(std::uint64_t seq, const SessionEvent& event) {
  return hosted::remote_event(seq, event.kind_name(), "t", event.to_json_value());
}

// Answers the event pages of `records` as a service does: those after
// "after_seq", at most "limit" of them.
Reply page_of(const std::vector<json>& records, const RecordedRequest& request) {
  // Without parameters the page starts after 0 and the limit is far above what these tests serve.
  const std::uint64_t after = std::stoull(request.param("after_seq").value_or("0"));
  const std::size_t limit = std::stoul(request.param("limit").value_or("1000000"));
  json page = json::array();
  for (const json& r : records) {
    // The comparison is strict, so a record numbered 0 is never served from here. The limit takes
    // the first matches in vector order, so records must be in ascending order. With 600 records,
    // after_seq=512 and limit=256 give the 88 records 513 to 600.
    if (r.at("event_seq").get<std::uint64_t>() > after && page.size() < limit) page.push_back(r);
  }
  // Nothing left to send is still a 200 with an empty array, which is what ends a pull that was
  // announced too many events.
  return Reply::json(200, page);
}

// The announced count is independent of the records a test serves, so the two can be made to
// disagree. The two times are 60 seconds apart and are read back as time_at(0) and time_at(60).
json session_view(std::uint64_t event_count, std::string_view cwd = "/old/repo/app") {
  json view = hosted::remote_session("r1", "m1", cwd, "https://api.example");
  view["event_count"] = event_count;
  view["created_at_unix"] = 1714557600;
  view["updated_at_unix"] = 1714557660;
  return view;
}

// The size is 9 whatever the payload, so a size computed locally from a short payload would show.
json handle_record(std::string_view id, std::string_view kind, std::string_view created_at, json payload) {
  return {{"handle_id", id},          {"handle_kind", kind}, {"label", "L"},
          {"created_at", created_at}, {"payload", payload},  {"byte_size", 9}};
}

class RemoteResumeTest : public StoreTest {
 protected:
  RemoteResumeTest() : client_(settings()) {}

  config::RuntimeConfig settings() const {
    config::RuntimeConfig cfg;
    cfg.api_base_url = svc_.base_url();
    cfg.api_key = "k1";
    cfg.model = "m1";
    return cfg;
  }

  /// Serves session `id` with `records` as its events; handles, artifacts
  /// and global state are scripted apart (none: 404).
  void serve(const json& view, std::vector<json> records, const std::string& id = "r1") {
    const std::string path = "/v1/kelvane/sessions/" + id;
    svc_.on("GET", path).json(200, view);
    // The handler runs on later requests, after serve() has returned, so it keeps its own copy of
    // the records.
    svc_.on("GET", path + "/events").handle([records](const RecordedRequest& r) {
      return page_of(records, r);
    });
  }

  // The store takes the cwd before the path map, the reverse of the order here. Without a cwd, the
  // one the service reports is used.
  LoadedSession resume(const SessionStore& s, std::vector<PathMapping> path_map = {},
                       std::optional<stdfs::path> cwd = std::nullopt) {
    return s.resume_remote_session(client_, "r1", cwd, path_map);
  }

  // Only names the directory. Whether it exists after a resume is itself something the tests
  // check.
  stdfs::path dir() const { return root() / "r1"; }

  // Must stay declared before client_: members are constructed in declaration order, and the
  // client's settings() reads this service's base URL.
  StandIn svc_;
  client::OpenAiClient client_;
};

TEST_F(RemoteResumeTest, PullsEveryPageIntoANewLocalSession) {
  std::vector<json> records;
  // 600 events span three pages of at most 256: 256, 256 and 88.
  for (std::uint64_t seq = 1; seq <= 600; ++seq) {
    records.push_back(event_record(seq, user("m" + std::to_string(seq), static_cast<int>(seq))));
  }
  // Neither a record that is not an event nor the remote session's close
  // reaches the log.
  records[9]["payload"] = {{"kind", "no_such_kind"}};
  // Sequence numbers start at 1, so index 19 is event 20 and index 9 above is event 10. Both
  // records keep their numbers, so dropping them does not shift the page boundaries.
  records[19] = event_record(20, SessionEvent::SessionClosed{time_at(20), "done"});
  serve(session_view(600), records);
  clear_log();

  const LoadedSession loaded = resume(store());
  const auto pages = svc_.requests_to("GET", kRemotePagesPath);
  // The third page ends at 600, the announced count, so no fourth request is made to find an empty
  // page.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].query, "after_seq=0&limit=256");
  EXPECT_EQ(pages[1].query, "after_seq=256&limit=256");
  EXPECT_EQ(pages[2].query, "after_seq=512&limit=256");
  const auto skipped = logged("skipping remote event that could not be deserialized");
  // The dropped close is not reported this way; only the record that cannot be read is.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("seq=10"), std::string::npos) << skipped[0];

  const SessionMetadata on_disk = read_metadata_file(dir() / "session.json");
  EXPECT_EQ(on_disk, loaded.metadata);
  EXPECT_EQ(loaded.handle.snapshot(), loaded.metadata);
  EXPECT_EQ(on_disk.id, "r1");
  EXPECT_EQ(on_disk.remote_id, "r1");
  // The sequence number follows the last record received, including dropped ones, while the event
  // count is what the log holds: 600 - 2 = 598.
  EXPECT_EQ(on_disk.remote_sync_seq, 600u);
  EXPECT_EQ(on_disk.event_count, 598u);
  EXPECT_EQ(on_disk.cwd, "/old/repo/app");
  EXPECT_EQ(on_disk.api_base_url, "https://api.example");
  EXPECT_EQ(on_disk.created_at, time_at(0));
  EXPECT_EQ(on_disk.updated_at, time_at(60));
  // The key must be absent altogether; contains() would also be true for a null title.
  EXPECT_FALSE(json::parse(read_text(dir() / "session.json")).contains("title"));
  ASSERT_EQ(loaded.events.size(), 598u);
  EXPECT_EQ(loaded.events.front(), user("m1", 1));
  EXPECT_EQ(loaded.events.back(), user("m600", 600));
  EXPECT_EQ(load_events(dir() / "events.jsonl"), loaded.events);
  EXPECT_TRUE(stdfs::is_directory(dir() / "contexts"));

  // The session is local now: opening it again asks the service nothing,
  // and the count it records is the one its log holds.
  const std::size_t requests = svc_.requests().size();
  clear_log();
  EXPECT_EQ(resume(store()).events.size(), 598u);
  EXPECT_EQ(svc_.requests().size(), requests);
  EXPECT_TRUE(logged("session event count mismatch").empty());
}

TEST_F(RemoteResumeTest, ThePullEndsAtAnEmptyPageOrTheAnnouncedCount) {
  struct Case {
    const char* name;
    std::uint64_t event_count;
    std::uint64_t served;
    std::size_t pages;
  };
  // In the second case the first page ends at event 10, short of 300, so a request after 10
  // follows and its empty page stops the pull. In the third, 256 events meet the announced count
  // at once.
  const Case cases[] = {
      {"no events: one page is still asked for", 0, 0, 1},
      {"fewer than announced: an empty page ends it", 300, 10, 2},
      {"a full last page ends it without another request", 256, 256, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the table gives the ids e0, e1 and e2. A repeated id would open the previous
    // case's local session and request nothing.
    const std::string id = "e" + std::to_string(&c - cases);
    std::vector<json> records;
    for (std::uint64_t seq = 1; seq <= c.served; ++seq) records.push_back(event_record(seq, user("m")));
    serve(session_view(c.event_count), records, id);
    const LoadedSession loaded = store().resume_remote_session(client_, id, {}, {});
    EXPECT_EQ(svc_.count("GET", "/v1/kelvane/sessions/" + id + "/events"), c.pages);
    EXPECT_EQ(loaded.events.size(), c.served);
    // What was received counts, not what was announced: 10 rather than 300 in the second case.
    EXPECT_EQ(loaded.metadata.remote_sync_seq, c.served);
    // The log file is created even when no event was pulled.
    EXPECT_TRUE(stdfs::exists(root() / id / "events.jsonl"));
  }
}

TEST_F(RemoteResumeTest, PathsUnderAnOldRootMoveToTheNewOne) {
  struct Case {
    const char* name;
    std::string remote_cwd;
    std::vector<PathMapping> path_map;
    std::string cwd;
  };
  const std::vector<PathMapping> repo_map = {{"/old/repo", "/new/repo"}};
  // Roots match by whole path components, so /old/repository is left alone. The old root itself
  // gains a trailing slash, which a path comparison does not ignore. Where two entries apply,
  // order decides: preferring the longer root would give /second/app.
  const Case cases[] = {
      {"under the old root", "/old/repo/app", repo_map, "/new/repo/app"},
      {"a longer name is another directory", "/old/repository", repo_map, "/old/repository"},
      {"the old root itself", "/old/repo", repo_map, "/new/repo/"},
      {"the first of two that apply wins",
       "/old/repo/app",
       {{"/old", "/first"}, {"/old/repo", "/second"}},
       "/first/repo/app"},
      {"no map: as received", "/old/repo/app", {}, "/old/repo/app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(&c - cases);
    serve(session_view(0, c.remote_cwd), {}, id);
    EXPECT_EQ(store().resume_remote_session(client_, id, {}, c.path_map).metadata.cwd, c.cwd);
  }

  // A cwd given by the caller is recorded instead, moved the same way; the
  // paths that events and handle payloads record move too.
  serve(session_view(1),
        {event_record(1, SessionEvent::SkillSaved{time_at(1), "s", "/old/repo/.kelvane/skills/s/SKILL.md"})});
  // The number beside the path shows that payload values other than paths come through unchanged.
  svc_.on("GET", kRemoteHandlesPath)
      .json(200, json::array({handle_record("ctx_1", "file", "2024-05-01T10:00:00Z",
                                            {{"path", "/old/repo/src/main"}, {"n", 1}})}));
  // The given cwd replaces the service's /old/repo/app first and is mapped afterwards, hence
  // /new/repo/other.
  const LoadedSession loaded = resume(store(), repo_map, "/old/repo/other");
  EXPECT_EQ(loaded.metadata.cwd, "/new/repo/other");
  EXPECT_EQ(std::get<SessionEvent::SkillSaved>(loaded.events.at(0).value).path,
            "/new/repo/.kelvane/skills/s/SKILL.md");
  const auto handle = context::read_context_handle(read_text(dir() / "contexts" / "ctx_1.json"));
  EXPECT_EQ(handle.payload, json({{"path", "/new/repo/src/main"}, {"n", 1}}));
}

TEST_F(RemoteResumeTest, PulledHandlesAreSavedWithoutOverwritingAny) {
  serve(session_view(0), {});
  svc_.on("GET", kRemoteHandlesPath)
      .json(200, json::array({handle_record("ctx_a", "git_diff", "2024-05-01T10:00:00+02:00", "a"),
                              handle_record("ctx_b", "no_such_kind", "yesterday", "b"),
                              handle_record("ctx_kept", "file", "2024-05-01T10:00:00Z", "new"),
                              handle_record("../ctx_c", "file", "2024-05-01T10:00:00Z", "c"),
                              handle_record("..", "file", "2024-05-01T10:00:00Z", "d")}));
  // This creates r1 before the resume but without a session.json, and the pull still goes ahead.
  // The file must survive the incoming record of the same id.
  write_text(dir() / "contexts" / "ctx_kept.json", "old");
  // Taken before the resume as the lower bound for a creation time that has to be made up.
  const time::Timestamp before = time::now_utc();

  resume(store());
  const auto a = context::read_context_handle(read_text(dir() / "contexts" / "ctx_a.json"));
  EXPECT_EQ(a.metadata.kind, context::ContextHandleKind::GitDiff);
  // 10:00 at +02:00 is 08:00 UTC, two hours before time_at(0), so the offset is applied and not
  // dropped.
  EXPECT_EQ(a.metadata.created_at, time_at(-7200));
  EXPECT_EQ(a.metadata.byte_size, 9u);  // as received, not recomputed
  EXPECT_EQ(a.metadata.label, "L");
  EXPECT_FALSE(a.metadata.content_hash);
  const auto b = context::read_context_handle(read_text(dir() / "contexts" / "ctx_b.json"));
  // An unknown kind is saved as File, and the unreadable date "yesterday" becomes the time of the
  // pull, so neither loses the handle.
  EXPECT_EQ(b.metadata.kind, context::ContextHandleKind::File);
  EXPECT_GE(b.metadata.created_at, before);
  EXPECT_EQ(read_text(dir() / "contexts" / "ctx_kept.json"), "old");
  // The three are ctx_a, ctx_b and ctx_kept; the two ids that contain ".." are not saved.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir() / "contexts"), stdfs::directory_iterator()), 3);
  // This is where "../ctx_c" would have landed if joined to the contexts directory.
  EXPECT_FALSE(stdfs::exists(dir() / "ctx_c.json"));
}

TEST_F(RemoteResumeTest, WhatCanBeDoneWithoutIsOnlyLogged) {
  serve(session_view(1), {event_record(1, user("hi"))});
  svc_.on("GET", kRemoteHandlesPath).status(500);
  svc_.on("GET", kRemoteArtifactsPath).status(500);
  svc_.on("GET", kRemoteGlobalStatePath).text(200, "not json");
  clear_log();

  EXPECT_EQ(resume(store()).events.size(), 1u);
  // One warning for each failed pull and no others. Global state answered 200, so an unreadable
  // body counts as a failure just like an error status.
  EXPECT_EQ(logged("WARN").size(), 3u);
  EXPECT_EQ(logged("failed to pull remote context handles; continuing without them").size(), 1u);
  EXPECT_EQ(logged("failed to pull remote artifacts; continuing without them").size(), 1u);
  EXPECT_EQ(logged("failed to pull remote global state; continuing without it").size(), 1u);
  EXPECT_TRUE(stdfs::is_empty(dir() / "contexts"));
}

TEST_F(RemoteResumeTest, ArtifactsAreRecordedAndTheSessionIndexed) {
  serve(session_view(1), {event_record(1, user("find the needle"))});
  svc_.on("GET", kRemoteArtifactsPath)
      .json(200, json::array({{{"artifact_id", "remote_a"},
                               {"artifact_kind", "plan"},
                               {"title", "The plan"},
                               {"created_at", "t"},
                               {"updated_at", "t"},
                               {"payload", {{"path", "/old/repo/x"}}}}}));
  const auto state = state::LocalState::open(dir_.path() / "data" / "state.sqlite");

  // The path map is passed to show that it leaves artifact payloads alone, unlike events and
  // handles.
  resume(SessionStore(root(), state, quick_tuning()), {{"/old/repo", "/new/repo"}});
  const auto artifacts = state.artifacts().list_agentic_artifacts(std::nullopt, 10);
  ASSERT_EQ(artifacts.size(), 1u);
  // The service's id is kept as the scope, while the local record gets an id of its own with the
  // "ag_" prefix.
  EXPECT_EQ(artifacts[0].scope, "remote_a");
  EXPECT_EQ(artifacts[0].title, "The plan");
  EXPECT_TRUE(artifacts[0].id.starts_with("ag_"));
  EXPECT_EQ(artifacts[0].payload, json({{"path", "/old/repo/x"}}));  // not moved
  // The word occurs only in the pulled event, so a hit means the resume itself indexed the
  // session.
  EXPECT_EQ(state.session_index().search_sessions("needle", 5).size(), 1u);
}

TEST_F(RemoteResumeTest, UnsafeIdsAreRefusedBeforeAnyRequest) {
  // The last id is built with an explicit length; as a plain C string it would end at the NUL and
  // become "a".
  const std::vector<std::string> unsafe = {"",        ".",   "..",   "../r1",
                                           "/tmp/r1", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& id : unsafe) {
    SCOPED_TRACE(id);
    const Error e = error_of([&] { store().resume_remote_session(client_, id, {}, {}); });
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid session id")) << e.what();
  }
  EXPECT_TRUE(svc_.requests().empty());
  // The refusal comes before any file work too: not even the sessions root is created.
  EXPECT_FALSE(stdfs::exists(root()));
}

TEST_F(RemoteResumeTest, AFailedPullLeavesNoSessionBehind) {
  struct Case {
    const char* name;
    std::function<void(StandIn&)> script;
    // The outermost messages of the error chain, outermost first; deeper causes are not compared.
    std::vector<std::string> chain_head;
  };
  const json page = json::array({event_record(1, user("a")), event_record(2, user("b"))});
  const Case cases[] = {
      {"the session is not there",
       [](StandIn& svc) { svc.on("GET", kRemoteSessionPath).status(404); },
       {"fetch remote session metadata", "get remote session failed with 404 Not Found"}},
      {"the second page fails",
       [&](StandIn& svc) {
         // Announcing 300 makes the pull go on after a first page of two events, so that it meets
         // the 503.
         svc.on("GET", kRemoteSessionPath).json(200, session_view(300));
         svc.on("GET", kRemotePagesPath).json(200, page).status(503);
       },
       {"pull remote session events", "pull remote session events failed with 503 Service Unavailable"}},
      {"a page that does not read",
       [](StandIn& svc) {
         svc.on("GET", kRemoteSessionPath).json(200, session_view(3));
         svc.on("GET", kRemotePagesPath).json(200, R"([{"event_seq":1}])");
       },
       {"pull remote session events", "parse remote session events"}},
      {"a page that does not advance",
       [&](StandIn& svc) {
         // The request after event 2 gets events 1 and 2 again. Since 10 are announced, only the
         // check that each page moves forward ends the pull.
         svc.on("GET", kRemoteSessionPath).json(200, session_view(10));
         svc.on("GET", kRemotePagesPath).json(200, page);  // the same page every time
       },
       {"pull remote session events", "the page after event 2 ends at event 2, not past it"}},
      {"a first page ending at 0",
       [&](StandIn& svc) {
         // The pull starts after 0, so a page whose last event is 0 has not advanced either.
         svc.on("GET", kRemoteSessionPath).json(200, session_view(10));
         svc.on("GET", kRemotePagesPath).json(200, json::array({event_record(0, user("a"))}));
       },
       {"pull remote session events", "the page after event 0 ends at event 0, not past it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scripts the same r1 paths, so it gets a service of its own and a client pointed at
    // it.
    StandIn svc;
    c.script(svc);
    config::RuntimeConfig cfg = settings();
    cfg.api_base_url = svc.base_url();
    const Error e = error_of([&] { store().resume_remote_session(client::OpenAiClient(cfg), "r1", {}, {}); });
    // Must be fatal: the next check takes this many elements from the chain and would run past its
    // end.
    ASSERT_GE(e.chain().size(), c.chain_head.size());
    EXPECT_EQ(std::vector<std::string>(e.chain().begin(), e.chain().begin() + c.chain_head.size()),
              c.chain_head);
    EXPECT_FALSE(stdfs::exists(dir()));
  }
}

TEST_F(RemoteResumeTest, APushedSessionResumesElsewhereWithItsEvents) {
  hosted::serve_remote_sessions(svc_, "r1");
  // A separate root from store()'s, so the later resume finds no local r1 and has to pull it.
  const SessionStore here(dir_.path() / "here", std::nullopt, quick_tuning());
  // The callback answers the registration itself with the id r1, the session that resume() later
  // asks for.
  const SessionHandle pushed = here.create_session(NewSession{
      .cwd = "/w", .model = "m1", .api_base_url = "u", .register_remote = [](const auto&, std::stop_token) {
        protocol::RemoteSessionView view;
        view.id = "r1";
        return view;
      }});
  pushed.append_events_batch({user("a", 1), reply("b", 2), summary("c", 3)});
  // The client is set after the append, so the three events are still pending when
  // sync_pending_events() sends them.
  pushed.set_sync_client(std::make_shared<const client::OpenAiClient>(settings()));
  pushed.sync_pending_events();

  const LoadedSession resumed = resume(store());
  EXPECT_EQ(resumed.events, pushed.load_events());
  EXPECT_EQ(resumed.metadata.remote_sync_seq, 3u);
}

}  // namespace
}  // namespace kelvane::session
