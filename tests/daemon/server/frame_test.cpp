/*
 * Sends requests to a test daemon and checks what surrounds its handlers: the bearer check, the
 * refusal of malformed input, the router's own answers and the CORS headers. A request without the
 * right token gets 401 on the protected routes before its body or query matters, while /health
 * needs no token. Other tests call helpers directly, comparing the two ways of building a JSON
 * answer and the normalising and matching of allowed origins. Each test starts its own daemon if
 * it needs one, but the cases inside a test share it, so changes made by one request are still
 * there for the next.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "daemon/server/cors.hpp"
#include "daemon/server/handler_frame.hpp"
#include "state/record_json_value.hpp"
#include "state/run_store.hpp"
#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

using testing::json_of;
using testing::TestDaemon;

// Compared byte for byte, so the spacing and wording of the refusal are part of what these tests
// fix.
const char* const kBadToken = R"({"error":"missing or invalid bearer token"})";

TEST(DaemonFrame, HealthAnswersWithoutAnyToken) {
  TestDaemon daemon;
  // A wrong token must do no harm either: /health ignores the header instead of refusing a bad
  // one.
  for (const http::Headers& headers : {http::Headers{}, http::Headers{{"Authorization", "Bearer wrong"}}}) {
    const http::Response r = daemon.request("GET", "/health", headers);
    ASSERT_EQ(r.status, 200);
    const nlohmann::json body = json_of(r);
    EXPECT_EQ(body["service"], "kelvane-daemon");
    EXPECT_EQ(body["ok"], true);
  }
}

// Only the 100 runs created last are looked at.
TEST(DaemonFrame, HealthCountsRunningRunsAmongTheNewest) {
  TestDaemon daemon;
  const state::LocalState& db = daemon.state().state;
  db.runs().create_run("oldest", "/tmp");
  // Claimed while it is the only run, so it is certain that "oldest" is the one now running. The
  // 100 runs created next push it out of the window, and the count falls to 0 although a run is
  // still active.
  ASSERT_TRUE(db.runs().claim_next_run().has_value());
  for (int i = 0; i < 100; ++i) db.runs().create_run("newer", "/tmp");
  EXPECT_EQ(json_of(daemon.request("GET", "/health", {}))["active_runs"], 0);
  // Both claims take runs from the newer 100. Three runs are now running, but only these two are
  // inside the window, hence 2.
  ASSERT_TRUE(db.runs().claim_next_run().has_value());
  ASSERT_TRUE(db.runs().claim_next_run().has_value());
  EXPECT_EQ(json_of(daemon.request("GET", "/health", {}))["active_runs"], 2);
}

TEST(DaemonFrame, BearerCheckAcceptsOnlyTheExactHeader) {
  TestDaemon daemon;
  const std::string token = daemon.token();
  struct Case {
    const char* what;
    http::Headers headers;
    int status;
  };
  // Only the header's name ignores case; the scheme, the single blank and the token must match
  // exactly. With the header sent twice the first value decides alone: a wrong one is not rescued
  // by a right one after it, and a right one is not spoiled by a wrong one.
  const std::vector<Case> cases = {
      {"exact", {{"Authorization", "Bearer " + token}}, 200},
      {"header name in any case", {{"aUTHORIZATION", "Bearer " + token}}, 200},
      {"missing", {}, 401},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, 401},
      {"two blanks", {{"Authorization", "Bearer  " + token}}, 401},
      {"trailing blank", {{"Authorization", "Bearer " + token + " "}}, 401},
      {"token alone", {{"Authorization", token}}, 401},
      {"token cut short", {{"Authorization", "Bearer " + token.substr(0, token.size() - 1)}}, 401},
      {"token with more", {{"Authorization", "Bearer " + token + "x"}}, 401},
      {"token in other case", {{"Authorization", "Bearer " + std::string("KV") + token.substr(2)}}, 401},
      {"byte above 0x7E", {{"Authorization", "Bearer " + token + "\xC3\xA9"}}, 401},
      {"first of two wrong", {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer " + token}}, 401},
      {"first of two right", {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer nope"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Response r = daemon.request("GET", "/v1/models", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, kBadToken);
    }
  }
}

TEST(DaemonFrame, ConfiguredTokenOutsideVisibleAsciiNeverMatches) {
  // daemon.get sends the daemon's own token, as the 200 in the model list test shows. A configured
  // token with bytes outside visible ASCII is therefore refused even when the caller presents it,
  // and such a setting locks every caller out of this route.
  TestDaemon daemon({.token = "t\xC3\xA9st"});
  EXPECT_EQ(daemon.get("/v1/models").status, 401);
}

TEST(DaemonFrame, ModelListNamesTheDaemonModel) {
  TestDaemon daemon;
  const http::Response r = daemon.get("/v1/models");
  ASSERT_EQ(r.status, 200);
  // The whole body is compared as text, so key order counts: "data" comes before "object", and
  // "id" before "object" and "owned_by".
  EXPECT_EQ(r.body,
            R"({"data":[{"id":"kelvane-daemon","object":"model","owned_by":"local"}],"object":"list"})");
}

// An answer built as a buffered value goes out byte for byte as the same
// value held by nlohmann does: keys sorted by byte, the later of a repeated
// key kept, nested objects and records included.
TEST(DaemonFrame, ValueAnswersWriteWhatJsonAnswersWrite) {
  state::RunRecord run;
  run.id = "run_1";
  // The quote, the newline, the non-ASCII letter and the control character each put the string
  // escaping of both writers to the test.
  run.prompt = "say \"hi\"\n\u00e9\x01";
  run.cwd = "/tmp";
  run.status = "queued";
  run.created_at = time::Timestamp{} + std::chrono::milliseconds(1500);
  struct Case {
    const char* name;
    kelvane::json::Value value;
    nlohmann::json expected;
  };
  std::vector<Case> cases;
  // The keys are given out of order on purpose. Sorted by byte they come out as Z, a, b, f, n, neg
  // and then the UTF-8 key, since 'Z' is 0x5A, 'a' is 0x61 and 0xC3 is above all ASCII. The number
  // under "a" is 2^64 - 1, which no signed 64-bit integer can hold, so a writer that went through
  // one would show a different value.
  cases.push_back({"scalars",
                   kelvane::json::Object{{"b", true},
                                         {"Z", std::string("upper sorts first")},
                                         {"a", std::uint64_t{18446744073709551615u}},
                                         {"neg", std::int64_t{-5}},
                                         {"f", 0.1},
                                         {"n", nullptr},
                                         {"\xc3\xa9", std::string("utf-8 key")}},
                   {{"b", true},
                    {"Z", "upper sorts first"},
                    {"a", 18446744073709551615u},
                    {"neg", -5},
                    {"f", 0.1},
                    {"n", nullptr},
                    {"\xc3\xa9", "utf-8 key"}}});
  // The second assignment overwrites the first, so the expected object holds only "k" with 2. The
  // buffered Object is given both entries and has to drop the earlier one when written.
  nlohmann::json repeated = nlohmann::json::object();
  repeated["k"] = 1;
  repeated["k"] = 2;
  cases.push_back({"repeated key", kelvane::json::Object{{"k", 1}, {"k", 2}}, repeated});
  // Sorting has to reach the inner object too, where "y" is given before "x". A default-built
  // Value must come out as null, and an empty object and an empty list must stay distinct.
  cases.push_back(
      {"nested",
       kelvane::json::Object{
           {"outer", kelvane::json::Array{kelvane::json::Value(kelvane::json::Object{{"y", 1}, {"x", 2}}),
                                          kelvane::json::Value()}},
           {"empty", kelvane::json::Object{}},
           {"list", kelvane::json::Array{}}},
       {{"outer", nlohmann::json::array({{{"y", 1}, {"x", 2}}, nullptr})},
        {"empty", nlohmann::json::object()},
        {"list", nlohmann::json::array()}}});
  // Two separate conversions of the same record are compared here, so a field added to one and not
  // the other makes this case fail.
  cases.push_back({"record", record_fields(run), state::to_json_value(run)});
  cases.push_back(
      {"records",
       kelvane::json::Object{{"runs", record_list(std::vector<state::RunRecord>{run, run})}},
       {{"runs", nlohmann::json::array({state::to_json_value(run), state::to_json_value(run)})}}});
  for (Case& c : cases) {
    const http_server::Response expected = json_answer(c.expected);
    // The value is moved into the answer and must not be used again. The expected side has its own
    // copy of the data, so the order of these two calls does not matter.
    const http_server::Response got = value_answer(std::move(c.value));
    EXPECT_EQ(got.body, expected.body) << c.name;
    EXPECT_EQ(got.status, expected.status) << c.name;
    EXPECT_EQ(got.headers.fields(), expected.headers.fields()) << c.name;
  }
}

// Each route answered by these handlers, with inputs the framework accepts,
// so that only the token decides.
struct RouteCase {
  const char* method;
  const char* target;
  const char* body;  // JSON, or null for none
};
// The list is kept by hand: a new route is covered only once it is added here. The ids need not
// exist, because the test only asks whether the token was accepted.
const std::vector<RouteCase> kTokenRoutes = {
    {"GET", "/v1/models", nullptr},
    {"GET", "/api/sessions", nullptr},
    {"GET", "/api/sessions/abc", nullptr},
    {"GET", "/api/search/sessions?q=x", nullptr},
    {"GET", "/api/agentic/artifacts", nullptr},
    {"GET", "/api/agentic/artifacts/ag_1", nullptr},
    {"POST", "/api/agentic/workstreams/ws_1/merge", nullptr},
    {"POST", "/api/agentic/merges/undo", nullptr},
    {"POST", "/api/agentic/merges/ag_1/undo", nullptr},
    {"GET", "/api/memory", nullptr},
    {"POST", "/api/memory", R"({"target":"user","content":"x"})"},
    {"DELETE", "/api/memory?substring=x", nullptr},
    {"GET", "/api/memory/suggestions", nullptr},
    {"POST", "/api/memory/suggestions/msug_1/apply", nullptr},
    {"POST", "/api/memory/suggestions/msug_1/reject", nullptr},
    {"GET", "/api/skills", nullptr},
    {"POST", "/api/skills", R"({"id":"a","content":"x"})"},
    {"GET", "/api/skills/a", nullptr},
    {"GET", "/api/skills/suggestions", nullptr},
    {"POST", "/api/skills/suggestions/ssug_1/apply", nullptr},
    {"POST", "/api/skills/suggestions/ssug_1/reject", nullptr},
};

TEST(DaemonFrame, EveryRouteButHealthWantsTheToken) {
  TestDaemon daemon;
  for (const RouteCase& route : kTokenRoutes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    // The same header list serves all three requests, first without a token, then with a wrong
    // one, then with the right one.
    http::Headers headers;
    if (route.body) headers.add("Content-Type", "application/json");
    const http::Response without =
        daemon.request(route.method, route.target, headers, route.body ? route.body : "");
    EXPECT_EQ(without.status, 401);
    EXPECT_EQ(without.body, kBadToken);
    headers.add("Authorization", "Bearer wrong");
    const http::Response wrong =
        daemon.request(route.method, route.target, headers, route.body ? route.body : "");
    EXPECT_EQ(wrong.status, 401);
    // set replaces the wrong value. With add, the wrong header would stay first and decide, and
    // the answer would be 401 again.
    headers.set("Authorization", daemon.bearer());
    const http::Response right =
        daemon.request(route.method, route.target, headers, route.body ? route.body : "");
    // A missing record or a merge that cannot be done is fine here; the answer only has to be
    // something other than 401. The JSON content type shows that the reply is not one of the
    // plain-text input refusals.
    EXPECT_NE(right.status, 401);
    EXPECT_EQ(right.headers.find("content-type").value_or(""), "application/json") << right.body;
  }
}

// Refusals of the inputs come before the token check: with and without the
// token, a malformed request gets the same plain-text client error.
// The token is checked from the request's head, before its body or query
// is read: without it every route answers 401; with it, malformed inputs get
// their own refusals.
TEST(DaemonFrame, TheTokenIsCheckedBeforeMalformedInputsAreRefused) {
  TestDaemon daemon;
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    const char* content_type;  // null: none sent
    std::string body;
    int status;
  };
  // The status tells how far a request got: 415 for a missing or wrong content type, 400 for a
  // body that is not JSON or for a bad query or path, and 422 for valid JSON that does not fit the
  // fields wanted. The large limit is 2^64, one more than an unsigned 64-bit integer holds. A
  // repeated key in a request body is refused, whereas in the daemon's own answers the later one
  // is kept.
  const std::vector<Case> cases = {
      {"body not JSON", "POST", "/api/memory", "application/json", "{not json", 400},
      {"trailing garbage", "POST", "/api/memory", "application/json", R"({"target":"user","content":"x"} x)",
       400},
      {"no content type", "POST", "/api/memory", nullptr, R"({"target":"user","content":"x"})", 415},
      {"text content type", "POST", "/api/memory", "text/plain", R"({"target":"user","content":"x"})", 415},
      {"missing field", "POST", "/api/memory", "application/json", R"({"target":"user"})", 422},
      {"wrong type", "POST", "/api/memory", "application/json", R"({"target":"user","content":5})", 422},
      {"not an object", "POST", "/api/memory", "application/json", R"("text")", 422},
      {"duplicate key", "POST", "/api/skills", "application/json", R"({"id":"a","id":"b","content":"x"})",
       422},
      {"query key missing", "GET", "/api/search/sessions", nullptr, "", 400},
      {"query key twice", "GET", "/api/search/sessions?q=a&q=b", nullptr, "", 400},
      {"limit not a number", "GET", "/api/search/sessions?q=a&limit=ten", nullptr, "", 400},
      {"limit negative", "GET", "/api/agentic/artifacts?limit=-1", nullptr, "", 400},
      {"limit empty", "GET", "/api/agentic/artifacts?limit=", nullptr, "", 400},
      {"limit too large", "GET", "/api/agentic/artifacts?limit=18446744073709551616", nullptr, "", 400},
      {"bad escape in query", "GET", "/api/search/sessions?q=%zz", nullptr, "", 400},
      {"substring missing", "DELETE", "/api/memory?target=user", nullptr, "", 400},
      {"encoded slash in id", "GET", "/api/sessions/a%2Fb", nullptr, "", 400},
      {"encoded NUL in id", "GET", "/api/skills/a%00b", nullptr, "", 400},
      {"id not UTF-8", "POST", "/api/memory/suggestions/%FF/apply", nullptr, "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool with_token : {false, true}) {
      http::Headers headers;
      if (c.content_type) headers.add("Content-Type", c.content_type);
      if (with_token) headers.add("Authorization", daemon.bearer());
      const http::Response r = daemon.request(c.method, c.target, headers, c.body);
      // Without the token all cases look alike, so a caller learns nothing about its input;
      // c.status applies only to the second pass.
      if (!with_token) {
        EXPECT_EQ(r.status, 401) << r.body;
        EXPECT_EQ(r.body, R"({"error":"missing or invalid bearer token"})");
        continue;
      }
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.headers.find("content-type").value_or(""), "text/plain; charset=utf-8");
    }
  }
}

TEST(DaemonFrame, JsonContentTypeMayCarryParametersAndAnySpelling) {
  TestDaemon daemon;
  // Parameters, letter case and a "+json" suffix are all accepted. The same content is posted
  // three times to one daemon, so this also relies on a repeated entry being answered with 200.
  for (const char* type :
       {"application/json; charset=utf-8", "Application/JSON", "application/merge-patch+json"}) {
    SCOPED_TRACE(type);
    const http::Response r =
        daemon.request("POST", "/api/memory", {{"Authorization", daemon.bearer()}, {"Content-Type", type}},
                       R"({"target":"user","content":"likes tea"})");
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

TEST(DaemonFrame, OversizedBodyIsRefused) {
  TestDaemon daemon;
  // 5 << 20 is 5,242,880 bytes, and the JSON around it adds a few more. The body is otherwise well
  // formed, so size is the only ground for refusal. If the limit is raised past this size, the
  // content has to grow with it.
  const std::string content(5u << 20, 'a');
  const std::string body = R"({"target":"user","content":")" + content + R"("})";
  const http::Response r =
      daemon.request("POST", "/api/memory",
                     {{"Content-Type", "application/json"}, {"Authorization", daemon.bearer()}}, body);
  EXPECT_EQ(r.status, 413);
  // Without the token, the head is refused before the body's size matters.
  EXPECT_EQ(daemon.request("POST", "/api/memory", {{"Content-Type", "application/json"}}, body).status, 401);
}

TEST(DaemonFrame, UnknownPathsAndMethodsGetTheRoutersAnswers) {
  TestDaemon daemon;
  const http::Response unknown = daemon.get("/api/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  const http::Response put = daemon.send("PUT", "/api/memory");
  EXPECT_EQ(put.status, 405);
  // The list is compared as one string, so the order of the methods matters, and HEAD is named
  // next to GET.
  EXPECT_EQ(put.headers.find("allow").value_or(""), "GET,HEAD,POST,DELETE");
  // The literal segment wins over "{id}".
  const http::Response suggestions = daemon.get("/api/skills/suggestions");
  ASSERT_EQ(suggestions.status, 200);
  EXPECT_EQ(suggestions.body, R"({"suggestions":[]})");
  const http::Response head = daemon.request("HEAD", "/health", {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(DaemonCors, AllowedOriginsStartWithTheBuiltInsAndDropRepeats) {
  const std::vector<std::string> origins =
      daemon_allowed_origins({"  https://tool.example/ ", "https://tool.example", "", "   ", "///",
                              "http://localhost:*", "https://other.example//"});
  EXPECT_EQ(origins,
            (std::vector<std::string>{std::string(kWebAppOrigin), "http://localhost:*", "http://127.0.0.1:*",
                                      "http://[::1]:*", "https://tool.example", "https://other.example"}));
}

TEST(DaemonCors, OriginTest) {
  const std::vector<std::string> origins = daemon_allowed_origins({"https://tool.example/"});
  struct Case {
    const char* origin;
    bool allowed;
  };
  // For the local hosts "*" stands for a port that must be present and lie within 0 to 65535. A
  // plus sign and leading zeros are accepted, while 65536, a bare "+" and "80/app" are not. Scheme
  // and host are compared with case, and an origin without a port does not match a "*" entry.
  const std::vector<Case> cases = {
      {"http://localhost:3000", true},    {"http://localhost:3000/", true},
      {"http://127.0.0.1:65535", true},   {"http://[::1]:0", true},
      {"http://localhost:+80", true},     {"http://localhost:00080", true},
      {"https://tool.example", true},     {"https://tool.example/", true},
      {" https://tool.example ", true},   {"http://localhost", false},
      {"http://localhost:", false},       {"http://localhost:65536", false},
      {"http://localhost:-1", false},     {"http://localhost:+", false},
      {"http://localhost:80/app", false}, {"https://localhost:3000", false},
      {"http://LOCALHOST:3000", false},   {"https://TOOL.example", false},
      {"http://evil.example", false},     {"http://localhost:3000\x7F", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(origin_allowed(origins, c.origin), c.allowed) << c.origin;
  }
}

TEST(DaemonCors, LayerAnswersPreflightsAndEchoesAllowedOrigins) {
  TestDaemon daemon({.extra_origins = {"https://tool.example"}});
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";

  // No token is sent and the origin is not allowed, yet the answer is 200 with the method and
  // header lists. The refusal shows only in the missing allow-origin header, which is what a
  // browser goes by.
  const http::Response preflight =
      daemon.request("OPTIONS", "/api/memory", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.headers.find("access-control-allow-methods").value_or(""), "GET,POST,PATCH,DELETE");
  EXPECT_EQ(preflight.headers.find("access-control-allow-headers").value_or(""),
            "authorization,content-type");
  EXPECT_FALSE(preflight.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(preflight.headers.find("vary").value_or(""), vary);

  const http::Response allowed = daemon.request("GET", "/health", {{"Origin", "https://tool.example/"}});
  // The origin is echoed as it was sent, with its slash, not in the trimmed form kept in the list;
  // browsers compare the header with the origin they sent.
  EXPECT_EQ(allowed.headers.find("access-control-allow-origin").value_or(""), "https://tool.example/");
  const http::Response refused = daemon.request("GET", "/v1/models", {{"Origin", "http://localhost"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.headers.contains("access-control-allow-origin"));
  // Vary is present on the 401, and below on a 404 without any Origin, because a cache must not
  // reuse an answer made for one origin for another.
  EXPECT_EQ(refused.headers.find("vary").value_or(""), vary);
  const http::Response none = daemon.get("/api/nothing");
  EXPECT_FALSE(none.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(none.headers.find("vary").value_or(""), vary);
}

}  // namespace
}  // namespace kelvane::daemon
