/*
 * Checks who may call the daemon's HTTP endpoints and what the simplest ones answer. Each test
 * starts its own TestDaemon and sends it requests: /health must answer whatever the credentials,
 * while /v1/models stands for the endpoints behind the bearer check. The token is read from the
 * daemon under test, so the header variants are built from the value it really expects.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

using testing::json_of;
using testing::TestDaemon;

TEST(DaemonFrame, HealthAnswersWithoutAnyToken) {
  TestDaemon daemon;
  for (const http::Headers& headers : {http::Headers{}, http::Headers{{"Authorization", "Bearer wrong"}}}) {
    const http::Response r = daemon.request("GET", "/health", headers);
    ASSERT_EQ(r.status, 200);
    const nlohmann::json body = json_of(r);
    EXPECT_EQ(body["service"], "kelvane-daemon");
    EXPECT_EQ(body["ok"], true);
  }
}

TEST(DaemonFrame, BearerCheckAcceptsOnlyTheExactHeader) {
  TestDaemon daemon;
  const std::string token = daemon.token();
  struct Case {
    const char* what;
    http::Headers headers;
    int status;
  };
  // The header's name ignores case, but its value must match byte for byte, down to the scheme's
  // capital and the single blank. Of two Authorization headers the first decides, so the same pair
  // gives 401 or 200 depending on its order.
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
      {"byte above 0x7E", {{"Authorization", "Bearer " + token + "\xC3\xA9"}}, 401},
      {"first of two wrong", {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer " + token}}, 401},
      {"first of two right", {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer nope"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Response r = daemon.request("GET", "/v1/models", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"missing or invalid bearer token"})");
    }
  }
}

TEST(DaemonFrame, ModelListNamesTheDaemonModel) {
  TestDaemon daemon;
  const http::Response r = daemon.get("/v1/models");
  ASSERT_EQ(r.status, 200);
  // The body is compared as text, so the order of the keys and the absence of blanks count too.
  EXPECT_EQ(r.body, R"({"data":[{"id":"kelvane-daemon","object":"model","owned_by":"local"}],"object":"list"})");
}

}  // namespace
}  // namespace kelvane::daemon
