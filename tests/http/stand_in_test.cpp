// The stand-in hosted service's ready-made answers, checked through the real
// HTTP client so that the client tests built on them can trust them.

#include "support/stand_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http_client.hpp"
#include "support/hosted_fixtures.hpp"

namespace kelvane::testing {
namespace {

using nlohmann::json;

json frame_payload(const std::string& frame) {
  EXPECT_TRUE(frame.starts_with("data: ")) << frame;
  EXPECT_TRUE(frame.ends_with("\n\n")) << frame;
  return json::parse(frame.substr(6, frame.size() - 8));
}

TEST(StandInFrames, ChatFramesCarryTheExpectedPayloads) {
  struct Case {
    const char* name;
    std::string frame;
    json payload;
  } cases[] = {
      {"content", hosted::content_delta("Hel"), json::parse(R"({"choices":[{"delta":{"content":"Hel"}}]})")},
      {"tool call start", hosted::tool_call_start(0, "call_1", "read_file", "{\"pa"),
       json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",
                      "function":{"name":"read_file","arguments":"{\"pa"}}]}}]})")},
      {"tool call arguments", hosted::tool_call_arguments(0, "th\"}"),
       json::parse(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\"}"}}]}}]})")},
      {"finish", hosted::finish("tool_calls"),
       json::parse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})")},
      {"progress", hosted::progress({{"request_status", "queued"}, {"attempt", 1}}),
       json::parse(R"({"kelvane_progress":{"request_status":"queued","attempt":1}})")},
      {"error", hosted::error_frame("request ended with status queued"),
       json::parse(R"({"error":{"message":"request ended with status queued"}})")},
  };
  // Payloads are compared as parsed JSON, so the order of keys and the spacing inside a frame do
  // not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_payload(c.frame), c.payload);
  }
  // This end marker is not JSON, so it is compared as text.
  EXPECT_EQ(hosted::done(), "data: [DONE]\n\n");
}

TEST(StandInServices, RemoteSessionsNumberAndPageEvents) {
  StandIn svc;
  hosted::serve_remote_sessions(svc, "r1");
  http::Client client;
  // Posts a JSON body and hands back the parsed answer. A wrong status is only recorded; an answer
  // that is not JSON makes the parser throw, which ends the test.
  auto post = [&](const std::string& path, const json& body, int status = 200) {
    http::Response r =
        client.send({"POST", svc.base_url() + path, {{"content-type", "application/json"}}, body.dump()});
    EXPECT_EQ(r.status, status) << path;
    return json::parse(r.body);
  };
  json event = {{"kind", "user_message"}, {"at", "2030-01-01T00:00:00Z"}, {"payload", {{"text", "hi"}}}};
  // A registration is answered as created, with the record made from it.
  const json registered = post("/v1/kelvane/sessions", {{"model", "m2"}, {"cwd", "/w2"}}, 201);
  EXPECT_EQ(registered.at("id"), "r1");
  EXPECT_EQ(registered.at("model"), "m2");
  EXPECT_EQ(registered.at("cwd"), "/w2");
  EXPECT_EQ(registered.at("title"), nullptr);
  EXPECT_EQ(post("/v1/kelvane/sessions/r1/events", {{"events", {event, event}}}),
            hosted::pushed_events(1, 2));
  // Numbering goes on from one request to the next: the first two events took 1 and 2, so a single
  // one now is both first and last at 3.
  EXPECT_EQ(post("/v1/kelvane/sessions/r1/events", {{"events", {event}}}), hosted::pushed_events(3, 3));
  EXPECT_EQ(post("/v1/kelvane/global-state", {{"entries", json::array({1, 2})}}), hosted::pushed(2));

  // `after_seq` leaves out the number it names: of events 1 to 3 it leaves 2 and 3, and the limit
  // keeps 2.
  http::Response page =
      client.send({"GET", svc.base_url() + "/v1/kelvane/sessions/r1/events?after_seq=1&limit=1", {}, ""});
  EXPECT_EQ(json::parse(page.body),
            json::array({hosted::remote_event(2, "user_message", "2030-01-01T00:00:00Z", {{"text", "hi"}})}));
  // Recorded requests are looked up by path alone; the query is kept beside it.
  auto pulls = svc.requests_to("GET", "/v1/kelvane/sessions/r1/events");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].query, "after_seq=1&limit=1");
  EXPECT_EQ(pulls[0].param("limit"), "1");
}

TEST(StandInServices, CancelRoutesMatchEveryRequestIdAndPathsStayEncoded) {
  StandIn svc;
  // The two routes get different statuses, so each answer tells which one matched.
  hosted::serve_cancel(svc, 404, 200);
  http::Client client;
  EXPECT_EQ(client.send({"POST", svc.base_url() + "/v1/agent-turns/a%2Fb/cancel", {}, ""}).status, 404);
  EXPECT_EQ(client.send({"POST", svc.base_url() + "/v1/request/a%2Fb/cancel", {}, ""}).status, 200);
  // The recorded path must still hold "%2F": decoded, the id would look like two segments.
  EXPECT_EQ(svc.count("POST", "/v1/agent-turns/a%2Fb/cancel"), 1u);
}

}  // namespace
}  // namespace kelvane::testing
