// The chat-completions stream over a run that the daemon's worker really
// carries out against the stand-in hosted service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "state/run_store.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"
#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

namespace hosted = kelvane::testing::hosted;

TEST(ChatCompletionsOverARun, StreamsTheAnswerOfARunTheWorkerCarriesOut) {
  testing::StandIn svc;
  hosted::serve_catalogue(svc);
  // The answer comes in two pieces, "Hel" and "lo!", so the text has to be put together again from
  // more than one delta.
  svc.on("POST", "/v1/chat/completions")
      .sse({hosted::content_delta("Hel"), hosted::content_delta("lo!"), hosted::finish("stop"),
            hosted::done()});
  testing::TestDaemon daemon({.run_worker = true});
  daemon.home().write_config("api_base_url = \"" + svc.base_url() + "\"\napi_key = \"k1\"\nmodel = \"m1\"\n");

  http::Request request;
  request.method = "POST";
  request.url = daemon.url("/v1/chat/completions");
  request.headers = {{"Authorization", daemon.bearer()}, {"Content-Type", "application/json"}};
  request.body = R"({"model":"any","stream":true,"messages":[{"role":"user","content":"say hello"}]})";
  auto stream = http::Client().open(std::move(request), std::chrono::seconds(30));
  ASSERT_EQ(stream.status(), 200);
  // Returns once the daemon closes the stream, so the whole run has been relayed by then.
  const std::string body = stream.read_to_end(std::chrono::seconds(60));

  std::vector<nlohmann::json> chunks;
  std::string text;
  std::size_t start = 0;
  bool done = false;
  while (start < body.size()) {
    const std::size_t end = body.find("\n\n", start);
    ASSERT_NE(end, std::string::npos) << body;
    // Skips the six characters of "data: ". For "data: [DONE]" at the start of the body, `end` is
    // 12, the data is the six characters from 6 on, and the next event starts at 14.
    const std::string data = body.substr(start + 6, end - start - 6);
    start = end + 2;
    if (data == "[DONE]") {
      done = true;
      continue;
    }
    chunks.push_back(nlohmann::json::parse(data));
    // The role and stop chunks have no content key and add an empty string.
    text += chunks.back()["choices"][0]["delta"].value("content", "");
  }
  EXPECT_TRUE(done) << body;
  // The least that can carry an answer: role, one piece of content, stop. How the text is split is
  // left open; the joined text is checked below.
  ASSERT_GE(chunks.size(), 3u) << body;
  EXPECT_EQ(chunks.front()["choices"][0]["delta"], (nlohmann::json{{"role", "assistant"}}));
  EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(text, "Hello!") << body;

  // The id in the chunks is the run's own id, so a client can use it to look up the stored run.
  const auto run = daemon.state().state.runs().get_run(chunks.front()["id"].get<std::string>());
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, "completed");
  EXPECT_EQ(run->prompt, "say hello");
}

}  // namespace
}  // namespace kelvane::daemon
