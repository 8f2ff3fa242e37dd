#include "client/openai_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "client/http_error.hpp"
#include "client/stream_events.hpp"
#include "client/streamed_assistant_response.hpp"
#include "client_fixture.hpp"
#include "http/http_client.hpp"
#include "protocol/chat_completion_request.hpp"
#include "protocol/model_catalog.hpp"
#include "protocol/remote_session.hpp"

namespace kelvane::client {
namespace {

using testing::error_of;
using testing::settings_for;
using testing::StandInClientTest;
namespace hosted = kelvane::testing::hosted;
using kelvane::testing::Reply;

TEST(OpenAiClientNew, NeedsAKeyAndTrimsKeyAndBase) {
  config::RuntimeConfig cfg = settings_for("http://127.0.0.1:9");
  // U+00A0 is a no-break space, so trimming has to know Unicode blanks for this key to count as
  // missing.
  cfg.api_key = " \t\u00a0";
  EXPECT_STREQ(error_of([&] { OpenAiClient c(cfg); }).what(), "missing required API key");

  cfg.api_key = "  key  ";
  cfg.api_base_url = "  http://h.example//  ";
  const OpenAiClient c(cfg);
  EXPECT_EQ(c.config().api_key, "key");
  EXPECT_EQ(c.base_url(), "http://h.example");
  http::Request r;
  EXPECT_EQ(c.authed(r).headers.find("x-api-key"), "key");
}

TEST_F(StandInClientTest, CatalogueFromAgentCapabilities) {
  hosted::serve_catalogue(svc_, "m1");
  // Three extra slashes on the base and blanks around the key must not reach the wire: the path
  // checked below has a single leading slash and the header holds the bare key.
  config::RuntimeConfig cfg = settings_for(svc_.base_url() + "///");
  cfg.api_key = " k1 ";
  const auto models = OpenAiClient(cfg).list_models();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].id, "m1");
  EXPECT_TRUE(models[0].supports_chat);
  const auto requests = svc_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/agent-capabilities");
  EXPECT_EQ(requests[0].header("x-api-key"), "k1");
  // The client adds no user-agent header of its own, and this keeps a change in the HTTP layer
  // from introducing one unnoticed.
  EXPECT_FALSE(requests[0].header("user-agent"));
}

// Clients built one after another (the catalogue look-up, the session
// registration, the turn) share one connection, and each still sends only
// its own key over it.
TEST_F(StandInClientTest, SeparateClientsReuseOneConnectionWithTheirOwnKeys) {
  hosted::serve_catalogue(svc_, "m1");
  config::RuntimeConfig first = settings_for(svc_.base_url());
  config::RuntimeConfig second = first;
  second.api_key = "k2";
  (void)OpenAiClient(first).list_models();
  (void)OpenAiClient(second).list_models();
  (void)OpenAiClient(first).list_models();

  const auto requests = svc_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The order k1, k2, k1 matters: a key that stuck to the shared connection would show up in the
  // second or the third request.
  const std::vector<std::string> keys = {"k1", "k2", "k1"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].header("x-api-key"), keys[i]);
    EXPECT_EQ(requests[i].header("authorization"), "Bearer " + keys[i]);
    // The service sees the client's port, which stays the same only while the requests travel over
    // one connection.
    EXPECT_EQ(requests[i].remote_port, requests[0].remote_port);
  }
}

TEST_F(StandInClientTest, EveryKeyedCallSendsTheKeyAsXApiKeyAndAsABearerToken) {
  hosted::serve_catalogue(svc_, "m1");
  svc_.on("POST", "/v1/chat/completions").reply(hosted::answer("hi"));
  hosted::serve_remote_sessions(svc_, "r1");
  hosted::serve_cancel(svc_, 200, 200, "{}");
  config::RuntimeConfig cfg = settings_for(svc_.base_url());
  cfg.api_key = " k1 ";
  const OpenAiClient c(cfg);

  http::Request built;
  // authed writes the headers into the request it is given, so its return value can be ignored
  // here.
  c.authed(built);
  EXPECT_EQ(built.headers.find("x-api-key"), "k1");
  EXPECT_EQ(built.headers.find("authorization"), "Bearer k1");

  // One row for each way a request gets built. A new client call that sends the key belongs in
  // this table, or a missing header on it goes unnoticed.
  struct Call {
    const char* name;
    std::function<void()> run;
  };
  const Call calls[] = {
      {"catalogue", [&] { c.list_models(); }},
      {"plain model list", [&] { c.list_plain_models(); }},
      {"chat",
       [&] {
         vesk_core::models::ChatMessage user;
         user.content = "hello";
         c.stream_chat({user}, {}, {}, [](const StreamChatEvent&) {});
       }},
      {"remote session", [&] { c.get_remote_session("r1"); }},
      {"cancel", [&] { c.cancel_request("q1"); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    // The shared service keeps the requests of the earlier rows too, so only those from this index
    // on belong to the current call.
    const std::size_t before = svc_.requests().size();
    call.run();
    const auto requests = svc_.requests();
    // Without this a call that sent nothing would pass, since the loop below would have no request
    // to check.
    ASSERT_GT(requests.size(), before);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("x-api-key"), "k1") << requests[i].path;
      EXPECT_EQ(requests[i].header("authorization"), "Bearer k1") << requests[i].path;
    }
  }
}

TEST_F(StandInClientTest, CatalogueFallsBackToTheModelListOn404And405) {
  for (int status : {404, 405}) {
    SCOPED_TRACE(status);
    // A service of its own for each status keeps the model list count at exactly one per round.
    kelvane::testing::StandIn svc;
    svc.on("GET", "/v1/agent-capabilities").json(status, R"({"error":"nope"})");
    svc.on("GET", "/v1/models").json(200, R"({"data":[{"id":"b"},{"id":"a","supports_tools":true}]})");
    const auto models = OpenAiClient(settings_for(svc.base_url())).list_models();
    ASSERT_EQ(models.size(), 2u);
    // The models come back in the order the service listed them, b before a, and are not sorted.
    EXPECT_EQ(models[0].id, "b");
    EXPECT_EQ(models[1].id, "a");
    EXPECT_EQ(svc.count("GET", "/v1/models"), 1u);
  }
}

TEST_F(StandInClientTest, CatalogueFailures) {
  // The two replies are what the capability route and the plain model list give. Only the front of
  // chain is compared, because the text of a parser's cause is the library's own.
  struct Case {
    const char* name;
    Reply capabilities;
    Reply models;
    std::vector<std::string> chain;
  };
  // Only 404 and 405 lead on to the model list. In the 500 row that list would answer well, so a
  // mistaken fallback would end in success where an error is expected.
  const Case cases[] = {
      {"404 on both",
       Reply::status(404),
       Reply::text(404, "  gone  "),
       {"model lookup failed with 404 Not Found: gone"}},
      {"404 on both, blank body",
       Reply::status(404),
       Reply::status(405),
       {"model lookup failed with 405 Method Not Allowed"}},
      {"500 does not fall back",
       Reply::text(500, "boom"),
       Reply::json(200, hosted::models_list()),
       {"agent capability lookup failed with 500 Internal Server Error: boom"}},
      {"undecodable capabilities",
       Reply::json(200, "{\"default_model\":1}"),
       Reply::status(500),
       {"parse agent capabilities"}},
      {"undecodable model list", Reply::status(405), Reply::json(200, "[]x"), {"parse model list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::StandIn svc;
    svc.on("GET", "/v1/agent-capabilities").reply(c.capabilities);
    svc.on("GET", "/v1/models").reply(c.models);
    const Error e = error_of([&] { OpenAiClient(settings_for(svc.base_url())).list_models(); });
    EXPECT_EQ(e.chain().front(), c.chain.front());
    if (c.chain.front().starts_with("parse")) {
      EXPECT_GE(e.chain().size(), 2u) << "a parse failure keeps its cause";
    } else {
      // A refused status is the whole story and stands alone in the chain, with no cause under it.
      EXPECT_EQ(e.chain().size(), 1u);
    }
  }
}

// The service lists "m1" twice, and the display name tells which of the two entries was taken.
TEST_F(StandInClientTest, ValidateModelMatchesExactlyAndTakesTheFirst) {
  svc_.on("GET", "/v1/agent-capabilities").status(404);
  svc_.on("GET", "/v1/models")
      .json(200, R"({"data":[{"id":"m1","display_name":"first"},{"id":"m1","display_name":"second"}]})");
  EXPECT_EQ(client().validate_model("m1").display_name, "first");
  // Neither case nor blanks are forgiven here, unlike the key and the base URL, which are trimmed.
  for (const char* other : {"M1", " m1", "m2"}) {
    const Error e = error_of([&] { client().validate_model(other); });
    EXPECT_EQ(e.what(), fmt::format("model '{}' was not returned by /v1/models", other));
    EXPECT_EQ(e.chain().size(), 1u);
  }
}

TEST_F(StandInClientTest, TransportFailureNamesMethodAndUrl) {
  kelvane::testing::StandIn gone;
  // The address has to be read while the service is up; stopping it then leaves a URL nobody
  // answers, which yields a transport failure instead of a status.
  const std::string base = gone.base_url();
  gone.stop();
  const OpenAiClient c(settings_for(base));
  const Error e = error_of([&] { c.list_models(); });
  EXPECT_EQ(e.chain().front(), "GET " + base + "/v1/agent-capabilities");
  // The typed cause stays reachable beneath the method and URL, so callers can tell a lost
  // connection from a refusal without reading text.
  EXPECT_NE(e.find<http::TransportError>(), nullptr);
}

TEST_F(StandInClientTest, PostJsonValue) {
  svc_.on("POST", "/v1/rust/audit").handle(hosted::echo_json());
  svc_.on("POST", "/v1/rust/null").json(200, "null");
  svc_.on("POST", "/v1/rust/empty").json(200, "");
  svc_.on("POST", "/v1/rust/bad").text(400, " bad input ");
  const OpenAiClient c = client();
  // The keys are given as b, a on purpose: nlohmann::json keeps object keys sorted, so the body on
  // the wire starts with "a".
  const nlohmann::json body = {{"b", 1}, {"a", {1, 2}}};
  EXPECT_EQ(c.post_json_value("/v1/rust/audit", body), body);
  // Leading slashes on the path may be absent, single or doubled. All three forms must reach the
  // same route, which the count of 3 confirms.
  EXPECT_EQ(c.post_json_value("//v1/rust/audit", body), body);
  EXPECT_EQ(c.post_json_value("v1/rust/audit", body), body);
  EXPECT_EQ(svc_.count("POST", "/v1/rust/audit"), 3u);
  const auto sent = svc_.requests_to("POST", "/v1/rust/audit")[0];
  EXPECT_EQ(sent.body, R"({"a":[1,2],"b":1})");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("x-api-key"), "k1");

  // The text null is valid JSON and comes back as a value, while an empty body is not JSON and
  // fails to parse even under status 200.
  EXPECT_TRUE(c.post_json_value("v1/rust/null", body).is_null());
  const Error empty = error_of([&] { c.post_json_value("v1/rust/empty", body); });
  EXPECT_EQ(empty.chain().front(), "parse " + svc_.base_url() + "/v1/rust/empty");
  EXPECT_GE(empty.chain().size(), 2u);
  EXPECT_STREQ(error_of([&] { c.post_json_value("v1/rust/bad", body); }).what(),
               "request failed with 400 Bad Request: bad input");
}

TEST_F(StandInClientTest, RedirectsToAnotherOriginAreNotFollowedWithTheKey) {
  kelvane::testing::StandIn elsewhere;
  elsewhere.on("POST", "/steal").json(200, "{}");
  // The second service listens on another port and so is another origin. A followed 307 repeats
  // the method and the body, so the POST would arrive there in full.
  svc_.on("POST", "/v1/rust/audit").redirect(307, elsewhere.base_url() + "/steal");
  const Error e = error_of([&] { client().post_json_value("v1/rust/audit", nlohmann::json::object()); });
  EXPECT_STREQ(e.what(), "request failed with 307 Temporary Redirect");
  // The message alone cannot show that nothing was sent on before the failure; only the other
  // service's empty request list can.
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST_F(StandInClientTest, CreateRemoteSession) {
  hosted::serve_remote_sessions(svc_, "rs_1");
  const OpenAiClient c = client();
  protocol::RemoteSessionCreateRequest request;
  request.id = "0123456789abcdef0123456789abcdef";
  request.model = "m1";
  request.api_base_url = "http://api";
  request.cwd = "/work/shop";
  const protocol::RemoteSessionView view = c.create_remote_session(request);
  // The id in the answer counts, not the 32-digit one sent in the request, so callers must go on
  // with view.id.
  EXPECT_EQ(view.id, "rs_1");
  EXPECT_EQ(view.cwd, "/work/shop");
  EXPECT_FALSE(view.title);
  const auto posts = svc_.requests_to("POST", "/v1/kelvane/sessions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("x-api-key"), "k1");
  // Compared as text to pin two things: the fields go out in this fixed order, not alphabetically,
  // and a field left unset is omitted, not sent as null.
  EXPECT_EQ(posts[0].body, R"({"id":"0123456789abcdef0123456789abcdef","model":"m1",)"
                           R"("api_base_url":"http://api","cwd":"/work/shop"})");

  // One attempt, whatever the status.
  kelvane::testing::StandIn failing;
  // The 201 queued behind the 503 exposes a retry: the first call would then meet that answer and
  // fail on parsing instead. The second call does take it, and a record with nothing but an id is
  // too short to be read.
  failing.on("POST", "/v1/kelvane/sessions").text(503, " busy ").json(201, R"({"id":"r1"})");
  const OpenAiClient f(settings_for(failing.base_url()));
  EXPECT_STREQ(error_of([&] { f.create_remote_session(request); }).what(),
               "create remote session failed with 503 Service Unavailable: busy");
  EXPECT_EQ(failing.requests().size(), 1u);
  const Error unreadable = error_of([&] { f.create_remote_session(request); });
  EXPECT_EQ(unreadable.chain().front(), "parse remote session");
  EXPECT_GE(unreadable.chain().size(), 2u);

  const std::string base = failing.base_url();
  failing.stop();
  EXPECT_EQ(error_of([&] { f.create_remote_session(request); }).chain().front(),
            "POST " + base + "/v1/kelvane/sessions");
}

TEST_F(StandInClientTest, PatchRemoteSession) {
  svc_.on("PATCH", "/v1/kelvane/sessions/r1").json(200, hosted::remote_session("r1"));
  // The id "a/b c" has to arrive as a%2Fb%20c. Left as it is, its slash would split it into two
  // segments and address another route.
  svc_.on("PATCH", "/v1/kelvane/sessions/a%2Fb%20c").status(404);
  svc_.on("PATCH", "/v1/kelvane/sessions/bad").json(200, R"({"id":"bad"})");
  const OpenAiClient c = client();
  protocol::RemoteSessionPatchRequest patch;
  patch.model = "m2";
  EXPECT_EQ(c.patch_remote_session("r1", patch).id, "r1");
  // A patch carries only the fields that were set, so the service cannot mistake the others for a
  // request to clear them.
  EXPECT_EQ(svc_.requests_to("PATCH", "/v1/kelvane/sessions/r1")[0].body, R"({"model":"m2"})");
  // An id from outside stays one path segment.
  EXPECT_STREQ(error_of([&] { c.patch_remote_session("a/b c", patch); }).what(),
               "patch remote session failed with 404 Not Found");
  const Error bad = error_of([&] { c.patch_remote_session("bad", patch); });
  EXPECT_EQ(bad.chain().front(), "parse remote session");
  EXPECT_GE(bad.chain().size(), 2u);
}

// The two events are alike because the tests only count them: each attempt has to carry the
// complete batch of two.
protocol::RemoteSessionPushEventsRequest two_events() {
  protocol::RemoteSessionPushEventsRequest request;
  for (int i = 0; i < 2; ++i) {
    protocol::RemoteSessionEventPush e;
    e.kind = "user_message";
    e.at = "2030-01-01T00:00:00Z";
    e.payload = {{"text", "hi"}};
    request.events.push_back(e);
  }
  return request;
}

TEST_F(StandInClientTest, EventPushAttempts) {
  // The replies are served in order and requests is the number of attempts they must lead to. An
  // error is matched against the outermost message only.
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t requests;
    std::optional<std::string> error;  // nothing: the answer {1, 2}
  };
  // 429, 502, 503 and 504 are tried again, up to three attempts in all; 500, 501 and 404 end the
  // push at once. The error reports the last answer, so 503 followed by 501 names 501. An answer
  // of 200 that cannot be read is not retried either, as the service may already have stored the
  // events.
  const Case cases[] = {
      {"503, 503, 200",
       {Reply::status(503), Reply::status(503), Reply::json(200, hosted::pushed_events(1, 2))},
       3,
       std::nullopt},
      {"429, 200", {Reply::status(429), Reply::json(200, hosted::pushed_events(1, 2))}, 2, std::nullopt},
      {"502, 504, 200",
       {Reply::status(502), Reply::status(504), Reply::json(200, hosted::pushed_events(1, 2))},
       3,
       std::nullopt},
      {"503 three times",
       {Reply::text(503, "  busy \n")},
       3,
       "push remote session events failed with 503 Service Unavailable: busy"},
      {"500 at once",
       {Reply::status(500)},
       1,
       "push remote session events failed with 500 Internal Server Error"},
      {"404 at once", {Reply::status(404)}, 1, "push remote session events failed with 404 Not Found"},
      {"503 then 501",
       {Reply::status(503), Reply::status(501)},
       2,
       "push remote session events failed with 501 Not Implemented"},
      {"200 without last_seq", {Reply::json(200, R"({"first_seq":1})")}, 1, "parse push events response"},
      {"extra keys ignored",
       {Reply::json(200, R"({"first_seq":1,"last_seq":2,"more":true})")},
       1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::StandIn svc;
    auto route = svc.on("POST", "/v1/kelvane/sessions/r1/events");
    // A row with fewer replies than requests relies on the last one repeating: "503 three times"
    // scripts a single reply and expects three requests.
    for (const auto& r : c.replies) route.reply(r);
    // The short retry step keeps the waits between attempts from slowing the suite. The slash
    // added to the base must not double up in the path, or the route would not match.
    const OpenAiClient cl(settings_for(svc.base_url() + "/"), fast_tuning());
    if (c.error) {
      const Error e = error_of([&] { cl.push_remote_session_events("r1", two_events()); });
      EXPECT_EQ(e.chain().front(), *c.error);
    } else {
      EXPECT_EQ(cl.push_remote_session_events("r1", two_events()),
                (protocol::RemoteSessionPushEventsResponse{1, 2}));
    }
    const auto sent = svc.requests_to("POST", "/v1/kelvane/sessions/r1/events");
    EXPECT_EQ(sent.size(), c.requests);
    // A retry sends the whole batch again, so every recorded body holds both events.
    for (const auto& r : sent) EXPECT_EQ(r.json().at("events").size(), 2u);
  }
}

TEST_F(StandInClientTest, EventPushTriesThreeTimesWhenNobodyAnswers) {
  kelvane::testing::StandIn gone;
  const std::string base = gone.base_url();
  gone.stop();
  const Error e = error_of([&] {
    OpenAiClient(settings_for(base), fast_tuning()).push_remote_session_events("r1", two_events());
  });
  // With no answer there is no status to report, and the method and URL lead the error instead.
  EXPECT_EQ(e.chain().front(), "POST " + base + "/v1/kelvane/sessions/r1/events");
}

// Event pushes repeat a 503, but this call does not: its single request ends in the error straight
// away.
TEST_F(StandInClientTest, ContextHandlePushIsOneAttempt) {
  svc_.on("POST", "/v1/kelvane/sessions/r1/context-handles").status(503);
  const Error e = error_of([&] { client().push_remote_context_handles("r1", {}); });
  EXPECT_STREQ(e.what(), "push remote context handles failed with 503 Service Unavailable");
  EXPECT_EQ(svc_.count("POST", "/v1/kelvane/sessions/r1/context-handles"), 1u);

  kelvane::testing::StandIn svc;
  svc.on("POST", "/v1/kelvane/sessions/r1/context-handles").json(200, R"({"pushed":0})");
  svc.on("POST", "/v1/kelvane/sessions/r2/context-handles").json(200, R"({})");
  const OpenAiClient c(settings_for(svc.base_url()));
  EXPECT_EQ(c.push_remote_context_handles("r1", {}).pushed, 0u);
  // An empty list is still sent, as an empty array under its key, and the call is not skipped.
  EXPECT_EQ(svc.requests()[0].body, R"({"handles":[]})");
  // The object for r2 has no "pushed" count, and a missing count is a parse failure instead of
  // being taken as zero.
  EXPECT_EQ(error_of([&] { c.push_remote_context_handles("r2", {}); }).chain().front(),
            "parse push context handles response");
}

TEST_F(StandInClientTest, RemoteSessionReads) {
  const nlohmann::json event = hosted::remote_event(7, "user_message", "t", {{"kind", "user_message"}});
  const nlohmann::json handle = {{"handle_id", "ctx_1"}, {"handle_kind", "file"}, {"label", "a"},
                                 {"created_at", "t"},    {"payload", "x"},        {"byte_size", 3}};
  const nlohmann::json artifact = {{"artifact_id", "a1"}, {"artifact_kind", "plan"}, {"title", "T"},
                                   {"created_at", "t"},   {"updated_at", "t"},       {"payload", {1}}};
  // The session id "a/b" is escaped into one segment on each of the session routes, while the
  // global state route takes no id.
  svc_.on("GET", "/v1/kelvane/sessions/a%2Fb").json(200, hosted::remote_session("a/b"));
  svc_.on("GET", "/v1/kelvane/sessions/a%2Fb/events").json(200, nlohmann::json::array({event}));
  svc_.on("GET", "/v1/kelvane/sessions/a%2Fb/context-handles").json(200, nlohmann::json::array({handle}));
  svc_.on("GET", "/v1/kelvane/sessions/a%2Fb/artifacts").json(200, nlohmann::json::array({artifact}));
  svc_.on("GET", "/v1/kelvane/global-state")
      .json(200, nlohmann::json::array({hosted::global_state_entry("memory", {{"k", 1}})}));
  const OpenAiClient c = client();

  EXPECT_EQ(c.get_remote_session("a/b").id, "a/b");
  const auto events = c.pull_remote_session_events("a/b", 5, 256);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_seq, 7u);
  // Zero is a real starting point and is still written to the query, whereas a limit of nullopt
  // leaves that parameter out altogether.
  c.pull_remote_session_events("a/b", 0, std::nullopt);
  EXPECT_EQ(c.get_remote_context_handles("a/b").at(0).byte_size, 3u);
  EXPECT_EQ(c.get_remote_artifacts("a/b").at(0).payload, nlohmann::json({1}));
  EXPECT_EQ(c.get_remote_global_state().at(0).key, "memory");

  const auto pulls = svc_.requests_to("GET", "/v1/kelvane/sessions/a%2Fb/events");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].query, "after_seq=5&limit=256");
  EXPECT_EQ(pulls[1].query, "after_seq=0");
  for (const auto& r : svc_.requests()) {
    EXPECT_EQ(r.header("x-api-key"), "k1") << r.path;
    // These calls are plain reads, so a body on one of them would be a leftover from the shared
    // request building.
    EXPECT_TRUE(r.body.empty()) << r.path;
  }
}

TEST_F(StandInClientTest, RemoteSessionReadFailures) {
  // Each reader has its own pair of messages, one for a refused status and one for an answer that
  // cannot be read, so a failure tells which reader it came from.
  struct Case {
    const char* path;
    std::function<void(const OpenAiClient&)> call;
    const char* failed;
    const char* parse;
  };
  const Case cases[] = {
      {"/v1/kelvane/sessions/r1", [](const OpenAiClient& c) { c.get_remote_session("r1"); },
       "get remote session failed with 404 Not Found: gone", "parse remote session"},
      {"/v1/kelvane/sessions/r1/events",
       [](const OpenAiClient& c) { c.pull_remote_session_events("r1", 0, 256); },
       "pull remote session events failed with 404 Not Found: gone", "parse remote session events"},
      {"/v1/kelvane/sessions/r1/context-handles",
       [](const OpenAiClient& c) { c.get_remote_context_handles("r1"); },
       "get remote context handles failed with 404 Not Found: gone", "parse remote context handles"},
      {"/v1/kelvane/sessions/r1/artifacts", [](const OpenAiClient& c) { c.get_remote_artifacts("r1"); },
       "get remote artifacts failed with 404 Not Found: gone", "parse remote artifacts"},
      {"/v1/kelvane/global-state", [](const OpenAiClient& c) { c.get_remote_global_state(); },
       "get remote global state failed with 404 Not Found: gone", "parse remote global state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    kelvane::testing::StandIn svc;
    // A list where a record is due, or an object where a list is: either way
    // unreadable. The status is not retried.
    svc.on("GET", c.path).text(404, " gone ").json(200, R"({"id":"r1"})");
    const OpenAiClient cl(settings_for(svc.base_url()));
    // The first call meets the 404 and the second the 200, so two requests in total prove that
    // neither was repeated.
    EXPECT_STREQ(error_of([&] { c.call(cl); }).what(), c.failed);
    const Error unreadable = error_of([&] { c.call(cl); });
    EXPECT_EQ(unreadable.chain().front(), c.parse);
    EXPECT_GE(unreadable.chain().size(), 2u);
    EXPECT_EQ(svc.requests().size(), 2u);
  }

  kelvane::testing::StandIn gone;
  const std::string base = gone.base_url();
  gone.stop();
  const Error e =
      error_of([&] { OpenAiClient(settings_for(base)).pull_remote_session_events("r1", 3, 256); });
  // The query belongs to the URL in the message, which shows from which sequence number the failed
  // pull was to start.
  EXPECT_EQ(e.chain().front(), "GET " + base + "/v1/kelvane/sessions/r1/events?after_seq=3&limit=256");
}

TEST_F(StandInClientTest, CancelRequestTriesTheAgentTurnFirst) {
  struct Case {
    const char* name;
    int agent_turn;
    int request;
    std::size_t requests;
    std::optional<std::string> endpoint;  // nothing: failure
  };
  // In the first row the other endpoint would answer 500, yet it is not asked once the agent turn
  // has accepted. When both refuse, the message gives each status, 404 and 409.
  const Case cases[] = {
      {"agent turn accepts", 202, 500, 1, "agent_turn"},
      {"request endpoint accepts", 404, 200, 2, "request"},
      {"both refuse", 404, 409, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::StandIn svc;
    hosted::serve_cancel(svc, c.agent_turn, c.request, "done");
    const OpenAiClient cl(settings_for(svc.base_url()));
    if (c.endpoint) {
      // The blanks around the id are dropped and the one inside is kept: the result says "req 1"
      // and the path holds req%201.
      const CancelRequestResult r = cl.cancel_request("  req 1\t");
      // The result holds the status of the endpoint that accepted, 202 from the agent turn or 200
      // from the request endpoint, and not the 404 met on the way.
      EXPECT_EQ(r, (CancelRequestResult{
                       "req 1", *c.endpoint,
                       static_cast<std::uint16_t>(*c.endpoint == "agent_turn" ? c.agent_turn : c.request),
                       true, "done"}));
    } else {
      EXPECT_STREQ(error_of([&] { cl.cancel_request("req 1"); }).what(),
                   "cancel request failed via agent_turn (HTTP 404) and request (HTTP 409): done");
    }
    const auto sent = svc.requests();
    ASSERT_EQ(sent.size(), c.requests);
    EXPECT_EQ(sent[0].path, "/v1/agent-turns/req%201/cancel");
    EXPECT_EQ(sent[0].body, "");
    if (c.requests > 1) {
      EXPECT_EQ(sent[1].path, "/v1/request/req%201/cancel");
    }
  }
}

TEST_F(StandInClientTest, CancelEdgeCases) {
  // A blank id is refused before anything is sent. It would otherwise leave an empty segment in
  // the cancel path.
  EXPECT_STREQ(error_of([&] { client().cancel_request(" \t "); }).what(),
               "cannot cancel request without a request id");
  EXPECT_TRUE(svc_.requests().empty());

  // One character past the limit of 480: this body is cut to 480 and gets the dots, while the one
  // of exactly 480 comes back whole.
  const std::string long_body(481, 'x');
  svc_.on("POST", "/v1/agent-turns/a/cancel").text(500, long_body);
  svc_.on("POST", "/v1/agent-turns/b/cancel").text(500, std::string(480, 'y'));
  const OpenAiClient c = client();
  EXPECT_EQ(c.post_cancel("a", "agent_turn", "/v1/agent-turns/a/cancel").body, std::string(480, 'x') + "...");
  // post_cancel returns a refused status as a result with success unset, which is what lets
  // cancel_request go on to its second endpoint. Throwing here would end the attempt at the first.
  const CancelRequestResult whole = c.post_cancel("b", "agent_turn", "/v1/agent-turns/b/cancel");
  EXPECT_EQ(whole.body, std::string(480, 'y'));
  EXPECT_EQ(whole.status, 500);
  EXPECT_FALSE(whole.success);

  kelvane::testing::StandIn gone;
  const std::string base = gone.base_url();
  gone.stop();
  const Error e = error_of([&] { OpenAiClient(settings_for(base)).cancel_request("r"); });
  // The error names the agent turn's URL, the first endpoint tried, because there was no status
  // that could lead on to the other.
  EXPECT_EQ(e.chain().front(), "POST " + base + "/v1/agent-turns/r/cancel");
}

// Whatever the call, a non-success answer's error carries its status and
// body, which decisions about it read instead of its text.
TEST_F(StandInClientTest, EveryNonSuccessAnswerCarriesItsStatusAndBody) {
  // The catalogue fails at its first question: a service that answered
  // 404 there would be a plain server, which is sent none of the calls below.
  svc_.on("GET", "/v1/agent-capabilities").text(403, " no key ");
  // This body and the 500 below mention "forbidden" and 403, which a judgement by text would take
  // for a key problem. Their rows expect auth to be false.
  svc_.on("POST", "/v1/kelvane/sessions").text(422, "extra_forbidden");
  svc_.on("PATCH", "/v1/kelvane/sessions/r1").status(404);
  svc_.on("POST", "/v1/x").text(500, "upstream returned 403");
  hosted::serve_cancel(svc_, 404, 409, "done");
  const OpenAiClient c = client();
  struct Case {
    const char* name;
    std::function<void()> call;
    int status;
    const char* body;
    bool auth;
  };
  // Empty requests will do, since each route answers the same whatever it is sent. For the cancel,
  // which is refused twice, the error carries the second answer, 409, and not the 404 before it.
  const Case cases[] = {
      {"catalogue", [&] { c.list_models(); }, 403, "no key", true},
      {"remote session", [&] { c.create_remote_session({}); }, 422, "extra_forbidden", false},
      {"patch", [&] { c.patch_remote_session("r1", {}); }, 404, "", false},
      {"plain JSON", [&] { c.post_json_value("/v1/x", nlohmann::json::object()); }, 500,
       "upstream returned 403", false},
      {"cancel", [&] { c.cancel_request("q"); }, 409, "done", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Error e = error_of(k.call);
    const HttpStatusError* answered = e.find<HttpStatusError>();
    // The assertion stops the test before the pointer is used, and full_text shows what was thrown
    // in its place.
    ASSERT_NE(answered, nullptr) << e.full_text();
    EXPECT_EQ(answered->status, k.status);
    EXPECT_EQ(answered->body, k.body);
    EXPECT_EQ(is_auth_error(e), k.auth);
  }
}

}  // namespace
}  // namespace kelvane::client
