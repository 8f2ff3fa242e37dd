/*
 * Covers the chat-completions endpoint over HTTP, from the request to the run it queues and the
 * answer it gives. Without streaming, the endpoint queues a run and at once answers a fixed text
 * that names it; with streaming, it keeps the connection open and relays the events stored for
 * that run. In the streaming tests the test itself writes those events into the daemon's store, in
 * the place of a worker. The other tests check that a refused request queues nothing, that a store
 * failure reaches the client, and that a client hanging up does not touch the run.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "state/local_state.hpp"
#include "state/records.hpp"
#include "state/run_store.hpp"
#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

using nlohmann::json;
using testing::json_of;
using testing::TestDaemon;

constexpr auto kChatPath = "/v1/chat/completions";

std::vector<state::RunRecord> chat_runs(const TestDaemon& daemon) {
  return daemon.state().state.runs().list_runs(100);
}

/// The data lines of a finished event stream, one per event.
std::vector<std::string> chat_sse_data(std::string_view body) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find("\n\n", start);
    // A last event without its closing blank line is still taken, up to the end of the body;
    // `start` then lands past the end and the loop stops.
    if (end == std::string_view::npos) end = body.size();
    auto frame = body.substr(start, end - start);
    // The expectations here do not stop the function, since the fatal ASSERT forms need one that
    // returns void.
    EXPECT_EQ(frame.substr(0, 6), "data: ") << frame;
    EXPECT_EQ(frame.find('\n'), std::string_view::npos) << "one data line and nothing else: " << frame;
    out.emplace_back(frame.substr(6));
    start = end + 2;
  }
  return out;
}

TEST(ChatCompletions, QueuesTheLastUserMessageAndNamesTheRun) {
  TestDaemon daemon;
  struct Case {
    const char* name;
    json body;
    std::string prompt;
    // Held as JSON so that a model left out (null) and an empty model name ("") stay apart.
    json queued_model;
  };
  // "Continue." stands in when there are no messages, but a user message with empty content is
  // taken at its word and stored as an empty prompt.
  const std::vector<Case> cases = {
      {"empty body", json::object(), "Continue.", nullptr},
      {"user then assistant, with a model",
       {{"model", "gpt-4o"},
        {"messages",
         json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"fix the build"},
                                     {"role":"assistant","content":"on it"}])")}},
       "fix the build",
       "gpt-4o"},
      {"stream null and unknown keys",
       {{"stream", nullptr},
        {"temperature", 0.2},
        {"messages", json::parse(R"([{"role":"user","content":""}])")}},
       "",
       nullptr},
      {"stream false and an empty model", {{"stream", false}, {"model", ""}}, "Continue.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response r = daemon.send_json("POST", kChatPath, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const json answer = json_of(r);
    const std::string id = answer["id"];
    ASSERT_EQ(id.rfind("run_", 0), 0u);
    // The four characters of "run_" and 32 more.
    ASSERT_EQ(id.size(), 36u);
    const std::string created = std::to_string(answer["created"].get<std::int64_t>());
    // Compared as text, so key order counts too; the id and the time are copied from the answer
    // because they change with each request. The model named here is the daemon's, whatever the
    // client asked for. The requested one is kept in the queued event checked below.
    EXPECT_EQ(r.body, R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Queued run )" +
                          id + ". Use /api/runs/" + id +
                          R"( or jobs tail to follow it.","role":"assistant"}}],"created":)" + created +
                          R"(,"id":")" + id + R"(","model":"kelvane-daemon","object":"chat.completion"})");

    const auto run = daemon.state().state.runs().get_run(id);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->prompt, c.prompt);
    EXPECT_EQ(run->status, "queued");
    EXPECT_EQ(run->session_id, std::nullopt);
    // The request names no directory, so the run gets the current directory of the process, which
    // the daemon shares with the test.
    EXPECT_EQ(run->cwd, std::filesystem::current_path().string());
    const auto events = daemon.state().state.runs().list_run_event_rows_after(id, 0);
    // Exactly one event: queueing records where the run came from and nothing else has happened to
    // it yet.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event,
              (json{{"kind", "queued"}, {"model", c.queued_model}, {"source", "chat_completions"}}));
  }
}

TEST(ChatCompletions, RefusesBadRequestsBeforeQueueingAnything) {
  TestDaemon daemon;
  const std::string bearer = daemon.bearer();
  const http::Headers json_type = {{"Content-Type", "application/json"}};
  const http::Headers with_token = {{"Content-Type", "application/json"}, {"Authorization", bearer}};
  struct Case {
    const char* name;
    http::Headers headers;
    // Raw text rather than JSON, because broken JSON and repeated keys could not be held in a
    // `json` value.
    std::string body;
    int status;
  };
  // The cases fix the order of the checks: the token first (401), then the content type (415),
  // then the shape of the body (422). A bad body without a token is therefore a 401. The token has
  // to match exactly, so a lower-case scheme or one trailing blank is refused. A repeated key is
  // an error and does not let the last value win.
  const std::vector<Case> cases = {
      {"no token", json_type, "{}", 401},
      {"wrong token", {{"Content-Type", "application/json"}, {"Authorization", "Bearer nope"}}, "{}", 401},
      {"lower-case scheme",
       {{"Content-Type", "application/json"}, {"Authorization", "bearer " + daemon.token()}},
       "{}",
       401},
      {"padded token", {{"Content-Type", "application/json"}, {"Authorization", bearer + " "}}, "{}", 401},
      // The token is checked before the body is read.
      {"not JSON, no token", json_type, "{\"messages\": [", 401},
      {"no content type, no token", {}, "{}", 401},
      {"text content type", {{"Content-Type", "text/plain"}, {"Authorization", bearer}}, "{}", 415},
      {"messages null",
       {{"Content-Type", "application/json"}, {"Authorization", bearer}},
       R"({"messages":null})",
       422},
      {"messages an object, no token", json_type, R"({"messages":{"role":"user"}})", 401},
      {"messages an object", with_token, R"({"messages":{"role":"user"}})", 422},
      {"model a number", with_token, R"({"model":4})", 422},
      {"stream a string", with_token, R"({"stream":"yes"})", 422},
      {"repeated model",
       {{"Content-Type", "application/json"}, {"Authorization", bearer}},
       R"({"model":"a","model":"b"})",
       422},
      {"repeated messages", with_token, R"({"messages":[],"messages":[]})", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response r = daemon.request("POST", kChatPath, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"missing or invalid bearer token"})");
    }
  }
  // Checked after all the cases, so none of them, including those that passed the token check, may
  // have left a run behind.
  EXPECT_TRUE(chat_runs(daemon).empty());

  const http::Response get = daemon.get(kChatPath);
  EXPECT_EQ(get.status, 405);
}

TEST(ChatCompletions, AnswersTheStoreFailureWithItsOutermostMessage) {
  TestDaemon daemon;
  const auto db = daemon.state().state.path();
  // The main file goes together with SQLite's write-ahead log and shared-memory files. Removing a
  // file that does not exist is no error, so it does not matter which of them are there.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  // A directory in the database's place makes each later attempt to open it fail, whatever rights
  // the test runs with.
  std::filesystem::create_directories(db);
  std::string expected;
  try {
    // The same kind of call is made directly to learn the error text, so the test does not depend
    // on its wording. If the call works, the setup has not broken the store and the test stops
    // here.
    daemon.state().state.runs().create_run_with_session("x", ".", std::nullopt);
    FAIL() << "the store still works";
  } catch (const std::exception& e) {
    expected = e.what();
  }
  const http::Response r = daemon.send_json("POST", kChatPath, json::object());
  EXPECT_EQ(r.status, 500);
  // The client gets what `what()` gives, with no text added around it.
  EXPECT_EQ(r.body, json({{"error", expected}}).dump());
}

/// Opens a streamed completion and returns it with the run id its first
/// chunk names.
std::pair<http::ResponseStream, std::string> open_chat_stream(const TestDaemon& daemon, const json& body,
                                                              std::string& received) {
  http::Client client;
  http::Request request;
  request.method = "POST";
  request.url = daemon.url(kChatPath);
  request.headers = {{"Authorization", daemon.bearer()}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  auto stream = client.open(std::move(request), std::chrono::seconds(30));
  // A piece from the network may hold part of an event or several, so this reads until one blank
  // line has come. All bytes stay in `received`, because anything past the first event belongs to
  // the caller, who appends the rest of the stream to it.
  while (received.find("\n\n") == std::string::npos) {
    auto piece = stream.next_piece(std::chrono::seconds(30));
    // The stream ended before a whole event came.
    if (!piece) break;
    received += *piece;
  }
  auto first = chat_sse_data(received.substr(0, received.find("\n\n") + 2));
  std::string id;
  // An answer without a first event leaves the id empty, which the callers check before they use
  // it.
  if (!first.empty()) id = json::parse(first[0]).value("id", "");
  return {std::move(stream), id};
}

TEST(ChatCompletions, StreamsTheRunsAnswerAsChunks) {
  TestDaemon daemon;
  std::string received;
  // Returns while the run is still queued, which shows that the first chunk is sent without
  // waiting for a worker. The run's id is needed from it to write the events below.
  auto [stream, id] = open_chat_stream(
      daemon,
      {{"model", "my-model"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
      received);
  ASSERT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.headers().find("content-type"), "text/event-stream");
  EXPECT_EQ(stream.headers().find("cache-control"), "no-cache");
  ASSERT_FALSE(id.empty());

  // Stand in for the run worker.
  const auto& store = daemon.state().state;
  store.runs().append_run_event(id, {{"kind", "lifecycle"}, {"status", "running"}});
  store.runs().append_run_event(id, {{"kind", "assistant_delta"}, {"content", "Hel"}});
  store.runs().append_run_event(id, {{"kind", "assistant_delta"}, {"content", "lo"}});
  store.runs().append_run_event(id, {{"kind", "assistant_message_saved"}, {"content", "Hello"}});
  // Comes after the events, as the final status is what lets the stream end; text stored later
  // might no longer be relayed.
  store.runs().update_run_terminal(id, "completed", "Hello", std::nullopt);
  received += stream.read_to_end(std::chrono::seconds(30));

  const auto data = chat_sse_data(received);
  // Role, "Hel", "lo", stop and "[DONE]". The lifecycle event gives no chunk, and the saved
  // message and the output repeat what the deltas have already sent.
  ASSERT_EQ(data.size(), 5u) << received;
  std::vector<json> deltas;
  // Stops one short of the end, because "[DONE]" is not JSON.
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    const json chunk = json::parse(data[i]);
    EXPECT_EQ(chunk["id"], id);
    EXPECT_EQ(chunk["model"], "my-model");
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    deltas.push_back(chunk["choices"][0]);
  }
  EXPECT_EQ(deltas[0], json::parse(R"({"delta":{"role":"assistant"},"finish_reason":null,"index":0})"));
  EXPECT_EQ(deltas[1], json::parse(R"({"delta":{"content":"Hel"},"finish_reason":null,"index":0})"));
  EXPECT_EQ(deltas[2], json::parse(R"({"delta":{"content":"lo"},"finish_reason":null,"index":0})"));
  EXPECT_EQ(deltas[3], json::parse(R"({"delta":{},"finish_reason":"stop","index":0})"));
  EXPECT_EQ(data[4], "[DONE]");
}

TEST(ChatCompletions, AClientLeavingTheStreamLeavesTheRunAlone) {
  TestDaemon daemon;
  std::string received;
  std::string id;
  {
    // The stream lives in this inner block, so leaving it drops the connection with the run not
    // yet over. The id is declared outside to outlast it.
    auto opened = open_chat_stream(daemon, {{"stream", true}}, received);
    id = opened.second;
  }
  ASSERT_FALSE(id.empty());
  const auto run = daemon.state().state.runs().get_run(id);
  ASSERT_TRUE(run.has_value());
  // The run is still waiting its turn, neither cancelled nor failed by the lost client.
  EXPECT_EQ(run->status, "queued");
  EXPECT_EQ(run->prompt, "Continue.");
  // Another request still gets its answer, so the dropped stream has not blocked the daemon.
  EXPECT_EQ(daemon.get("/v1/models").status, 200);
}

}  // namespace
}  // namespace kelvane::daemon
