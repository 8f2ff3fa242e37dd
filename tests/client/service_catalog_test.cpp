/*
 * Tests how the client learns what kind of server it talks to, and what it then agrees to send.
 * Each test starts a StandIn server that gives scripted answers and records the requests, and
 * points an OpenAiClient at its base URL. service_catalog asks for the agent capabilities first
 * and, if the answer marks a plain server, for the model list. What it learns is kept for the
 * process and not in the client, so the tests check request counts as well as results.
 */
#include "client/service_catalog.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/openai_client.hpp"
#include "client/stream_events.hpp"
#include "client/streamed_assistant_response.hpp"
#include "client/transport/client_core.hpp"
#include "client_fixture.hpp"
#include "http/http_client.hpp"
#include "protocol/chat_completion_request.hpp"
#include "protocol/remote_session.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::client {
namespace {

using kelvane::testing::Reply;
using kelvane::testing::StandIn;
using testing::error_of;
using testing::settings_for;
namespace hosted = kelvane::testing::hosted;

// What each kind of server answers to the catalogue's first question, and
// what the process learns from it.
TEST(ServiceCatalog, TheCapabilitiesAnswerDecidesTheKindOfService) {
  struct Case {
    const char* name;
    Reply capabilities;
    ServiceKind kind;
    // Expected number of GET /v1/models requests: 0 for a hosted server, whose capabilities answer
    // already carries the models, and 1 where the list has to come from that route.
    std::size_t model_lists;
  };
  const Case cases[] = {
      {"hosted, with models", Reply::json(200, hosted::agent_capabilities("m1")), ServiceKind::Hosted, 0},
      {"404", Reply::status(404), ServiceKind::Plain, 1},
      {"405", Reply::status(405), ServiceKind::Plain, 1},
      {"LM Studio's 200 for a route it does not know",
       Reply::json(200, R"j({"error":"Unexpected endpoint or method. (GET /v1/agent-capabilities)"})j"),
       ServiceKind::Plain, 1},
      {"a catalogue without models", Reply::json(200, R"({"default_model":"x","models":[]})"),
       ServiceKind::Plain, 1},
      {"a page that is not JSON", Reply::text(200, "<html>hi</html>", "text/html"), ServiceKind::Plain, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The learned kind outlives the client, so each case needs a server of its own; sharing one
    // would let an earlier answer decide the later cases.
    StandIn svc;
    svc.on("GET", "/v1/agent-capabilities").reply(c.capabilities);
    svc.on("GET", "/v1/models").json(200, R"({"object":"list","data":[{"id":"m1","object":"model"}]})");
    const OpenAiClient client(settings_for(svc.base_url()));
    // Building the client teaches the process nothing; the kind becomes known through the
    // service_catalog call below.
    EXPECT_EQ(known_service_kind(svc.base_url()), ServiceKind::Unknown);
    const ServiceCatalog catalog = client.service_catalog();
    EXPECT_EQ(catalog.kind, c.kind);
    EXPECT_EQ(known_service_kind(svc.base_url()), c.kind);
    ASSERT_EQ(catalog.models.size(), 1u);
    EXPECT_EQ(catalog.models[0].id, "m1");
    EXPECT_EQ(svc.count("GET", "/v1/models"), c.model_lists);
    EXPECT_FALSE(catalog.list_failure);
  }
}

// A 503 says nothing about the kind of server, unlike a 404 or 405. So the error reaches the
// caller with status and body, the model list is not tried as a substitute, and the kind stays
// Unknown instead of being fixed as Plain.
TEST(ServiceCatalog, AFailedCapabilitiesAnswerStaysAFailure) {
  StandIn svc;
  svc.on("GET", "/v1/agent-capabilities").text(503, "overloaded");
  const OpenAiClient client(settings_for(svc.base_url()));
  const Error e = error_of([&] { (void)client.service_catalog(); });
  EXPECT_STREQ(e.what(), "agent capability lookup failed with 503 Service Unavailable: overloaded");
  EXPECT_EQ(svc.count("GET", "/v1/models"), 0u);
  EXPECT_EQ(known_service_kind(svc.base_url()), ServiceKind::Unknown);
}

// Start-up, the model check and each turn's readiness check all read the
// catalogue: one answer serves the whole process.
TEST(ServiceCatalog, IsAskedOncePerProcessForABaseUrlAndKey) {
  StandIn svc;
  svc.on("GET", "/v1/agent-capabilities").status(404);
  svc.on("GET", "/v1/models").json(200, R"({"data":[{"id":"m1"}]})");
  for (int i = 0; i < 3; ++i) (void)OpenAiClient(settings_for(svc.base_url())).service_catalog();
  // Three separate clients cause two requests in all: one for the capabilities, answered with 404,
  // and one for the models.
  EXPECT_EQ(svc.requests().size(), 2u);

  config::RuntimeConfig other_key = settings_for(svc.base_url());
  other_key.api_key = "k2";
  (void)OpenAiClient(other_key).service_catalog();
  // The kind is known now: only the model list is asked again.
  const auto requests = svc.requests();
  // ASSERT rather than EXPECT, because requests[2] is read next. That third request must carry the
  // new key, which shows the model list was not reused across keys.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/v1/models");
  EXPECT_EQ(requests[2].header("x-api-key"), "k2");
}

// A plain server is sent only the model list and the chat completion: the
// hosted routes fail before anything is sent.
TEST(ServiceCatalog, APlainServerIsSentNothingButTheModelListAndTheChat) {
  StandIn svc;
  svc.on("GET", "/v1/models").json(200, R"({"data":[{"id":"m1"}]})");
  svc.on("POST", "/v1/chat/completions").reply(hosted::answer("hi"));
  // The hosted routes do have answers here, so a refusal can't be blamed on the server: a request
  // that slipped through would be recorded and raise the count.
  hosted::serve_remote_sessions(svc, "r1");
  hosted::serve_cancel(svc, 200, 200);
  const OpenAiClient client(settings_for(svc.base_url()));
  // The refusals depend on the kind being known, so the catalogue must be read before the hosted
  // calls are tried.
  ASSERT_EQ(client.service_catalog().kind, ServiceKind::Plain);
  // Taken after the catalogue was read, so its own requests don't count against the calls below.
  const std::size_t before = svc.requests().size();

  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"register", [&] { (void)client.create_remote_session(protocol::RemoteSessionCreateRequest{}); }},
      {"read", [&] { (void)client.get_remote_session("r1"); }},
      {"cancel", [&] { (void)client.cancel_request("q1"); }},
      {"capabilities", [&] { (void)client.list_agent_capability_models(); }},
      {"json", [&] { (void)client.post_json_value("/v1/rust/audit", nlohmann::json::object()); }},
  };
  for (const auto& [name, call] : refused) {
    SCOPED_TRACE(name);
    const Error e = error_of(call);
    // The refusal is found by type inside the Error, so callers can tell it from a network failure
    // without parsing the message.
    EXPECT_NE(e.find<PlainServiceRefusal>(), nullptr);
    EXPECT_TRUE(std::string(e.what()).ends_with(" is not sent to a plain OpenAI-compatible server"))
        << e.what();
  }
  // An unchanged count proves that the five calls failed before sending anything.
  EXPECT_EQ(svc.requests().size(), before);

  (void)client.list_models();
  vesk_core::models::ChatMessage user;
  user.content = "hello";
  (void)client.stream_chat({user}, {}, {}, [](const StreamChatEvent&) {});
  const auto requests = svc.requests();
  // list_models sends a request of its own even though the catalogue has already read the list.
  // Together with the chat that makes two more, at index before and before + 1.
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].path, "/v1/models");
  EXPECT_EQ(requests[before + 1].path, "/v1/chat/completions");
}

}  // namespace
}  // namespace kelvane::client
