// The streamed chat completion through real HTTP against the stand-in.

#include <gtest/gtest.h>

#include <thread>

#include "client/http_error.hpp"
#include "client/openai_client.hpp"
#include "client/service_kind.hpp"
#include "client/streamed_assistant_response.hpp"
#include "client/transport/chat_limits.hpp"
#include "client/transport/retry_policy.hpp"
#include "client_fixture.hpp"
#include "http/http_client.hpp"
#include "protocol/chat_completion_request.hpp"

namespace kelvane::client {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::StandInClientTest;
using Event = StreamChatEvent;
namespace hosted = kelvane::testing::hosted;
using kelvane::testing::drop_connection;
using kelvane::testing::pause;
using kelvane::testing::Reply;

constexpr const char* kChatPath = "/v1/chat/completions";

class StreamChatTest : public StandInClientTest {
 protected:
  // Sends one user message "hi" without tools and with default metadata, and appends what the
  // callback gets to events_. The log is not cleared first, so a test that calls twice sees both
  // runs unless it clears the log itself. The default stop token has no source behind it and so
  // can't stop the call.
  StreamedAssistantResponse chat(const OpenAiClient& c, std::stop_token stop = {}) {
    vesk_core::models::ChatMessage user;
    user.content = "hi";
    return c.stream_chat(
        {user}, {}, {}, [this](Event e) { events_.push_back(std::move(e)); }, stop);
  }
  StreamedAssistantResponse chat() { return chat(client()); }

  // Collects the text of the Delta events in arrival order. A later DraftSync does not remove
  // anything here, so text that was taken back still shows: a retried reply gives "lost " and
  // "fresh".
  std::vector<std::string> deltas() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (const auto* d = std::get_if<Event::Delta>(&e.value)) out.push_back(d->text);
    }
    return out;
  }
  // Collects the payloads of the Progress events. These come from three sources that are not told
  // apart here: the request id header, progress frames of the service, and the client's own retry
  // notices.
  std::vector<StreamProgress> notices() const {
    std::vector<StreamProgress> out;
    for (const auto& e : events_) {
      if (const auto* p = std::get_if<Event::Progress>(&e.value)) out.push_back(p->progress);
    }
    return out;
  }

  // Grows over all calls of one test. The callback in chat() captures this, so the events land
  // here while the call is still running.
  std::vector<Event> events_;
};

// A reply is complete at its "[DONE]" (or at its finish reason); the end of
// the body that a server sends a moment later is still read, so that the
// next request goes over the same connection instead of a new one.
TEST_F(StreamChatTest, TheNextRequestGoesOverTheConnectionOfAFinishedReply) {
  for (int i = 0; i < 3; ++i) {
    // The second pause keeps the end of the body apart from the end marker. A client that dropped
    // the connection at the marker would leave it unusable and have to open another for the next
    // request.
    svc_.on("POST", kChatPath)
        .sse({hosted::content_delta("hi"), hosted::finish("stop"), pause(30ms), hosted::done(), pause(30ms)});
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chat().content, "hi");
  const auto sent = svc_.requests_to("POST", kChatPath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].remote_port, sent[0].remote_port);
  EXPECT_EQ(sent[2].remote_port, sent[0].remote_port);
}

TEST_F(StreamChatTest, SendsTheRequestAndReportsTheReplyAsItGrows) {
  svc_.on("POST", kChatPath)
      .sse({hosted::content_delta("Hel"), pause(20ms), hosted::content_delta("lo"), hosted::finish("stop"),
            hosted::done()})
      .header("x-request-id", "abc");
  // The two extra slashes at the end of the base URL must be trimmed. Otherwise the request would
  // go to a path other than kChatPath, and the count of one below would fail.
  const auto reply = chat(OpenAiClient(testing::settings_for(svc_.base_url() + "//")));
  EXPECT_EQ(reply.content, "Hello");
  EXPECT_EQ(reply.finish_reason, "stop");
  EXPECT_TRUE(reply.tool_calls.empty());

  const auto sent = svc_.requests_to("POST", kChatPath);
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text and not as parsed JSON, so the order of the members and the way numbers are
  // written are fixed too. Empty tools and metadata are sent as [] and {}, not left out.
  EXPECT_EQ(
      sent[0].body,
      R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"n":1,"temperature":0.2,)"
      R"("max_tokens":16384,"tools":[],"tool_choice":"auto","parallel_tool_calls":true,"metadata":{}})");
  EXPECT_EQ(sent[0].header("x-api-key"), "k1");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");

  // Stops the test here if nothing was reported, because front() on an empty vector is undefined.
  ASSERT_FALSE(events_.empty());
  StreamProgress tracked;
  tracked.message = "request id abc";
  tracked.request_id = "abc";
  tracked.status = "submitted";
  tracked.milestone = "request_tracked";
  // The tracking notice is built from the reply's x-request-id header and comes before the first
  // text. Comparing the whole struct also checks that the fields not set above stayed unset.
  EXPECT_EQ(events_.front(), (Event{Event::Progress{tracked}}));
  EXPECT_EQ(deltas(), (std::vector<std::string>{"Hel", "lo"}));
}

// OpenAI's API refuses "metadata" without "store", "max_tokens", any
// temperature but 1 and "parallel_tool_calls" for its reasoning models, each
// with a 400 of its own.
TEST_F(StreamChatTest, ParametersTheServiceRefusesAreLeftOutAtOnceForTheRestOfTheProcess) {
  svc_.refuse_chat_parameters_like_openai();
  svc_.on("POST", kChatPath).reply(hosted::answer("done"));
  protocol::RequestMetadata metadata;
  metadata.prefer_local = true;
  metadata.endpoint_name = "kelvane";
  metadata.recursive_depth = 0;
  vesk_core::models::ChatMessage user;
  user.content = "hi";
  // Unlike chat(), this passes metadata with content, so that the first body has a metadata member
  // worth dropping.
  const auto ask = [&](const OpenAiClient& c) {
    return c.stream_chat({user}, {}, metadata, [this](Event e) { events_.push_back(std::move(e)); });
  };
  EXPECT_EQ(ask(client()).content, "done");

  const std::string head =
      R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"n":1,)";
  const std::string tools = R"("tools":[],"tool_choice":"auto")";
  const std::string tail = tools + R"(,"parallel_tool_calls":true)";
  const std::string sent_metadata =
      R"(,"metadata":{"prefer_local":true,"endpoint_name":"kelvane","recursive_depth":0})";
  // Each body differs from the one before by a single change: metadata is dropped, max_tokens
  // becomes max_completion_tokens with the same 16384, temperature is dropped, then
  // parallel_tool_calls. Four refusals therefore make five requests, and a change once made stays
  // in the later bodies.
  const std::vector<std::string> want = {
      head + R"("temperature":0.2,"max_tokens":16384,)" + tail + sent_metadata + "}",
      head + R"("temperature":0.2,"max_tokens":16384,)" + tail + "}",
      head + R"("temperature":0.2,"max_completion_tokens":16384,)" + tail + "}",
      head + R"("max_completion_tokens":16384,)" + tail + "}",
      head + R"("max_completion_tokens":16384,)" + tools + "}",
  };
  std::vector<std::string> bodies;
  for (const auto& r : svc_.requests_to("POST", kChatPath)) bodies.push_back(r.body);
  EXPECT_EQ(bodies, want);
  // Sent again at once: no retry notice, no wait.
  EXPECT_TRUE(notices().empty());

  // Another client of the process, same service and model: one request.
  EXPECT_EQ(ask(client()).content, "done");
  const auto later = svc_.requests_to("POST", kChatPath);
  // The log still holds the five requests of the first call, so one more makes six. A client that
  // had to learn the refusals again would bring it to ten.
  ASSERT_EQ(later.size(), 6u);
  EXPECT_EQ(later.back().body, want.back());
}

// A plain server gets none of the hosted service's own members and no
// "parallel_tool_calls" that only repeats its default; the hosted service
// gets every byte as before.
TEST_F(StreamChatTest, APlainServerGetsNoMetadataAndNoDefaultParallelToolCalls) {
  struct Case {
    const char* name;
    ServiceKind kind;
    bool parallel_tool_calls;
    const char* tail;
  };
  // The unknown kind gets the same full body as the hosted one, so nothing is left out on a guess.
  // For a plain server an explicit false is still sent, because it differs from the default and
  // leaving it out would turn parallel calls on.
  const Case cases[] = {
      {"plain", ServiceKind::Plain, true, R"("tools":[],"tool_choice":"auto"})"},
      {"plain, parallel calls off", ServiceKind::Plain, false,
       R"("tools":[],"tool_choice":"auto","parallel_tool_calls":false})"},
      {"hosted", ServiceKind::Hosted, true,
       R"("tools":[],"tool_choice":"auto","parallel_tool_calls":true,"metadata":{"prefer_local":true}})"},
      {"not yet known", ServiceKind::Unknown, true,
       R"("tools":[],"tool_choice":"auto","parallel_tool_calls":true,"metadata":{"prefer_local":true}})"},
  };
  protocol::RequestMetadata metadata;
  metadata.prefer_local = true;
  vesk_core::models::ChatMessage user;
  user.content = "hi";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::StandIn svc;
    svc.on("POST", kChatPath).reply(hosted::answer("done"));
    // The kind is recorded under the base URL before the request is made; the client gets it from
    // there, as its settings do not carry it.
    remember_service_kind(svc.base_url(), c.kind);
    config::RuntimeConfig cfg = testing::settings_for(svc.base_url());
    cfg.parallel_tool_calls = c.parallel_tool_calls;
    EXPECT_EQ(OpenAiClient(cfg).stream_chat({user}, {}, metadata, [](Event) {}).content, "done");
    const auto sent = svc.requests_to("POST", kChatPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              std::string(R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"n":1,)"
                          R"("temperature":0.2,"max_tokens":16384,)") +
                  c.tail);
  }
}

// The refusal is read before the key is taken out of the error text: a key
// that is part of a parameter's name must not hide it.
TEST_F(StreamChatTest, ARefusalIsReadBeforeTheKeyIsRedactedFromIt) {
  svc_.refuse_chat_parameters_like_openai();
  svc_.on("POST", kChatPath).reply(hosted::answer("done"));
  config::RuntimeConfig cfg = testing::settings_for(svc_.base_url());
  // The key is the beginning of "parallel_tool_calls". If it were replaced in the error text
  // first, the name in the refusal would be broken up, the client could not tell which parameter
  // to drop, and the call would fail with a 400.
  cfg.api_key = "parallel_tool";
  EXPECT_EQ(chat(OpenAiClient(cfg)).content, "done");
  // The last request is the one that was answered, and it must no longer carry the parameter.
  EXPECT_EQ(svc_.requests_to("POST", kChatPath).back().json().count("parallel_tool_calls"), 0u);
}

// A refused size is learned, never answered by renaming "max_tokens"; the
// caller builds the request again within what was learned.
TEST_F(StreamChatTest, AStatedOutputLimitIsLearnedForTheServiceAndModel) {
  // The message names two sizes: 16384, which was asked for, and 4096, which the model supports.
  // Only the second may be learned as the limit.
  const std::string refusal =
      R"({"error":{"message":"max_tokens is too large: 16384. This model supports at most 4096 completion )"
      R"(tokens, whereas you provided 16384.","type":"invalid_request_error","param":"max_tokens",)"
      R"("code":"invalid_value"}})";
  // Replies are used up in order, so the refusal meets the first call and the answer waits for the
  // second one.
  svc_.on("POST", kChatPath).json(400, refusal).reply(hosted::answer("done"));
  EXPECT_EQ(client().chat_limits(), (ChatLimits{16384, 128000}));
  const Error e = error_of([&] { chat(); });
  EXPECT_EQ(std::string(e.what()), "chat completion failed with 400 Bad Request: " + refusal);
  // This entry in the error chain tells the caller that the limits have changed and that building
  // the request again is worthwhile. The message itself stays that of an ordinary 400.
  EXPECT_NE(e.find<ChatLimitsLowered>(), nullptr);
  // The client does not send the request again by itself, in contrast to a refused parameter,
  // which it drops and retries within the same call.
  EXPECT_EQ(svc_.count("POST", kChatPath), 1u);
  // Only the output limit falls, from 16384 to 4096; the second number is left as it was.
  EXPECT_EQ(client().chat_limits(), (ChatLimits{4096, 128000}));
  // Another model of the same service is not changed.
  config::RuntimeConfig other = testing::settings_for(svc_.base_url());
  other.model = "m2";
  // The learned limit is kept by service and model together, so "m2" at the same base URL still
  // starts from 16384.
  EXPECT_EQ(OpenAiClient(other).chat_limits(), (ChatLimits{16384, 128000}));

  EXPECT_EQ(chat().content, "done");
  const nlohmann::json sent = svc_.requests_to("POST", kChatPath).back().json();
  // The new request asks for exactly the learned 4096 and keeps the name max_tokens, since the
  // refusal was about the size and not the name.
  EXPECT_EQ(sent["max_tokens"], 4096);
  EXPECT_EQ(sent.count("max_completion_tokens"), 0u);

  // The same refusal again changes nothing more: it fails as any 400.
  svc_.reset("POST", kChatPath);
  svc_.on("POST", kChatPath).json(400, refusal);
  // The refusal states 4096 again, which is already the limit, so nothing is lowered and the
  // marker is absent. A caller that rebuilds its request whenever it finds the marker therefore
  // can't go round in circles.
  EXPECT_EQ(error_of([&] { chat(); }).find<ChatLimitsLowered>(), nullptr);
}

TEST_F(StreamChatTest, AParameterRefusedAgainAfterItsChangeFailsAsA400) {
  const std::string refusal =
      R"({"error":{"message":"Unsupported value: 'temperature' does not support 0.2 with this model.",)"
      R"("type":"invalid_request_error","param":"temperature","code":"unsupported_value"}})";
  // The last scripted reply is repeated for further requests, so the refusal comes back even after
  // the temperature has been left out.
  svc_.on("POST", kChatPath).json(400, refusal);
  const Error e = error_of([&] { chat(); });
  EXPECT_EQ(std::string(e.what()), "chat completion failed with 400 Bad Request: " + refusal);
  // The first request carries the temperature and the second does not. The second refusal names a
  // parameter that is already gone, so there is nothing left to change and the 400 goes to the
  // caller.
  EXPECT_EQ(svc_.count("POST", kChatPath), 2u);
  EXPECT_EQ(svc_.requests_to("POST", kChatPath).back().json().count("temperature"), 0u);
}

TEST_F(StreamChatTest, ProgressFramesPassThroughAndCommentsAreIgnored) {
  // The first event has CRLF line ends and its JSON spread over two data lines. Joined with a line
  // break, as SSE requires, they give one chunk whose content is "ok"; either line alone would not
  // parse.
  svc_.on("POST", kChatPath)
      .sse({"event: x\r\ndata: {\"choices\":[{\"delta\":\r\ndata: {\"content\":\"ok\"}}]}\r\n\r\n",
            hosted::progress({{"request_status", "queued"}, {"queue_summary", "2 requests ahead"}}),
            hosted::keepalive(), hosted::done()});
  EXPECT_EQ(chat().content, "ok");
  // Only the queue frame counts: the keepalive comment must not turn into an event.
  ASSERT_EQ(notices().size(), 1u);
  // The frame has no message of its own, so its queue summary is shown instead.
  EXPECT_EQ(notices()[0].message, "2 requests ahead");
  EXPECT_EQ(notices()[0].status, "queued");
  EXPECT_EQ(events_.back(), Event{Event::Done{}});
}

TEST_F(StreamChatTest, NonRetryableStatusesFailAtOnce) {
  struct Case {
    int status;
    const char* body;
    const char* message;
    bool auth;
  };
  // Surrounding blanks are trimmed from the body, so " nope " ends as "nope", and with an empty
  // body the message stops after the status with no colon. Of these statuses only 401 and 403
  // count as authentication errors.
  const Case cases[] = {
      {401, "bad key", "chat completion failed with 401 Unauthorized: bad key", true},
      {403, "", "chat completion failed with 403 Forbidden", true},
      {409, "conflict", "chat completion failed with 409 Conflict: conflict", false},
      {400, " nope ", "chat completion failed with 400 Bad Request: nope", false},
      // Its status says what it is, not the word in its body.
      {400, "tool name contains forbidden characters",
       "chat completion failed with 400 Bad Request: tool name contains forbidden characters", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    kelvane::testing::StandIn svc;
    svc.on("POST", kChatPath).text(c.status, c.body);
    const Error e = error_of([&] { chat(OpenAiClient(testing::settings_for(svc.base_url()))); });
    EXPECT_STREQ(e.what(), c.message);
    // The status and the body are folded into a single message, with no further cause below it.
    EXPECT_EQ(e.chain().size(), 1u);
    EXPECT_EQ(is_auth_error(e), c.auth);
    EXPECT_EQ(svc.count("POST", kChatPath), 1u);
  }
}

TEST_F(StreamChatTest, ATransientAnswerIsRetriedAndTheNextAttemptStartsAfresh) {
  // The first call uses up the broken reply. The second call gets the 503, retries, and then gets
  // "fresh", so all three replies are needed in this order.
  svc_.on("POST", kChatPath)
      .sse({hosted::content_delta("lost "), drop_connection()})
      .text(503, "")
      .sse({hosted::content_delta("fresh"), hosted::done()});
  // The first attempt breaks off: not retried.
  const Error broken = error_of([&] { chat(); });
  // A connection that breaks while the body is being read ends the call, although a body that ends
  // cleanly but too early is tried again, as the next test shows.
  EXPECT_EQ(broken.chain().front(), "read streaming response chunk");

  // Drops the "lost " of the failed call; the last check would otherwise find it next to "fresh".
  events_.clear();
  EXPECT_EQ(chat().content, "fresh");
  ASSERT_EQ(notices().size(), 1u);
  StreamProgress expected;
  expected.message =
      "Retrying after a transient API response. Retry 1/10 in 400 ms. chat completion received a retryable "
      "503 "
      "Service Unavailable response";
  expected.status = "retrying";
  expected.milestone = "retrying_transient_stream_error";
  expected.next_delay_ms = 400;
  expected.attempt = 1;
  expected.max_retries = 10;
  // Status, milestone and numbers are compared along with the text, as a caller may read those
  // fields instead of parsing the message.
  EXPECT_EQ(notices()[0], expected);
  EXPECT_EQ(deltas(), std::vector<std::string>{"fresh"});
}

TEST_F(StreamChatTest, AStreamCutShortIsTriedAgainAndNeverTheAnswer) {
  // The body ends cleanly, but with neither a finish reason nor the end
  // marker: the answer was cut off.
  svc_.on("POST", kChatPath)
      .sse({hosted::content_delta("lost ")})
      .sse({hosted::content_delta("fresh"), hosted::finish("stop")});
  EXPECT_EQ(chat().content, "fresh");
  // Unlike a refused parameter, which is resent without a word, a cut stream costs a retry with
  // its notice and a 400 ms wait.
  EXPECT_EQ(svc_.count("POST", kChatPath), 2u);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(
      notices()[0].message,
      "Retrying after a transient API response. Retry 1/10 in 400 ms. stream ended before the answer was "
      "complete");
  // The cut text is taken back from the draft before the next attempt.
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_[0], (Event{Event::Delta{"lost "}}));
  EXPECT_EQ(events_[1], (Event{Event::DraftSync{""}}));
  EXPECT_EQ(deltas(), (std::vector<std::string>{"lost ", "fresh"}));

  kelvane::testing::StandIn svc;
  svc.on("POST", kChatPath).sse({hosted::content_delta("never complete")});
  const Error e = error_of([&] { chat(OpenAiClient(testing::settings_for(svc.base_url()))); });
  EXPECT_STREQ(
      e.what(),
      "chat completion stayed retryable until the 1 second retry window elapsed: stream ended before "
      "the answer was complete");
}

TEST_F(StreamChatTest, TransientBudgetEndsTheCall) {
  // A retry-after of zero keeps the test fast while the budget runs out.
  svc_.on("POST", kChatPath).json(429, hosted::retry_after(0));
  // The limit of ten counts requests sent, the first included. Nine failures are each followed by
  // a notice and another request; the tenth ends the call without a notice, which gives the 10
  // requests and 9 notices below.
  const Error e = error_of([&] { chat(); });
  EXPECT_STREQ(
      e.what(),
      R"(chat completion remained retryable after 10 retry attempts: chat completion received a retryable 429 Too Many Requests response: {"retry_after_seconds":0})");
  EXPECT_EQ(e.chain().size(), 1u);
  EXPECT_EQ(svc_.count("POST", kChatPath), 10u);
  EXPECT_EQ(notices().size(), 9u);
  EXPECT_EQ(notices().back().attempt, 9u);
  // The service's zero replaces the usual first wait of 400 ms.
  EXPECT_EQ(notices().back().next_delay_ms, 0u);
}

TEST_F(StreamChatTest, QueuedFramesAreRetriedWithinTheWindow) {
  // The reply fails by an error frame inside a stream that began with status 200, so it is the
  // text of the frame that marks it as queued.
  svc_.on("POST", kChatPath)
      .sse({hosted::content_delta("partial"), hosted::error_frame("request ended with status queued")});
  const Error e = error_of([&] { chat(); });
  EXPECT_STREQ(
      e.what(),
      "chat completion stayed retryable until the 1 second retry window elapsed: request ended with status "
      "queued");
  const auto n = notices();
  ASSERT_GE(n.size(), 2u);
  // Waiting in the queue has a budget of its own, 24 retries starting at 250 ms, where other
  // transient answers get 10 starting at 400 ms.
  EXPECT_EQ(n[0].message, "Still queued for a runnable node. Retry 1/24 in 250 ms.");
  EXPECT_EQ(n[0].status, "queued");
  EXPECT_EQ(n[0].milestone, "waiting_for_runnable_node");
  EXPECT_EQ(n[0].queue_summary, "request ended with status queued");
  // The wait doubles from 250 to 500 ms. Together that is 750 ms, so at least two notices fit into
  // the one-second window.
  EXPECT_EQ(n[1].next_delay_ms, 500u);
  // Each notice is followed by exactly one more request, and the last failure raises an error
  // instead of a notice; hence one request more than notices.
  EXPECT_EQ(svc_.count("POST", kChatPath), n.size() + 1);
}

TEST_F(StreamChatTest, PartialToolPrefixIsRetriedOnce) {
  // The stream is complete by its end marker, but its text is only the opening of a bracketed tool
  // call. Handing out "<tool" as an answer would be wrong, so the reply counts as failed.
  svc_.on("POST", kChatPath).sse({hosted::content_delta("<tool"), hosted::done()});
  const Error e = error_of([&] { chat(); });
  EXPECT_STREQ(e.what(),
               "chat completion remained retryable after 2 retry attempts: stream ended after an incomplete "
               "bracketed tool-call prefix");
  // The budget of two again counts requests: one notice, one more request, then the error.
  EXPECT_EQ(svc_.count("POST", kChatPath), 2u);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].message, "Retrying after partial tool-call output. Retry 1/2 in 500 ms.");
  EXPECT_EQ(notices()[0].milestone, "repairing_partial_tool_prefix");
  EXPECT_EQ(notices()[0].max_retries, 2u);

  kelvane::testing::StandIn svc;
  svc.on("POST", kChatPath)
      .sse({hosted::content_delta("<tool"), hosted::done()})
      .sse({hosted::content_delta("Done."), hosted::done()});
  // Removes the events of the failed call above, so that the log starts empty for this one.
  events_.clear();
  // The second attempt starts with empty text; the "<tool" of the first must not appear in front
  // of "Done.".
  EXPECT_EQ(chat(OpenAiClient(testing::settings_for(svc.base_url()))).content, "Done.");
  EXPECT_EQ(svc.count("POST", kChatPath), 2u);
}

TEST_F(StreamChatTest, ToolCallsStreamAndFinish) {
  // The arguments arrive as {"pa, then th":, then "a.txt"}, none of which is valid JSON alone.
  // They share index 0 and are joined in order, and the finish reason completes the reply without
  // an end marker.
  svc_.on("POST", kChatPath)
      .sse({hosted::tool_call_start(0, "call_1", "read_file", R"({"pa)"),
            hosted::tool_call_arguments(0, R"(th":)"), hosted::tool_call_arguments(0, R"("a.txt"})"),
            hosted::finish("tool_calls")});
  const auto reply = chat();
  ASSERT_EQ(reply.tool_calls.size(), 1u);
  EXPECT_EQ(reply.tool_calls[0].id, "call_1");
  EXPECT_EQ(reply.tool_calls[0].function.arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(reply.finish_reason, "tool_calls");
}

TEST_F(StreamChatTest, ResponseHeadMustArriveWithinTheTimeLimit) {
  // The head comes after 2.5 seconds, well past the limit of one second. The count below shows
  // that such a timeout is not retried.
  svc_.on("POST", kChatPath).sse({hosted::done()}).delay_head(2500ms);
  const Error e = error_of([&] { chat(); });
  EXPECT_EQ(e.chain().front(), "POST " + svc_.base_url() + "/v1/chat/completions timed out after 1 seconds");
  EXPECT_EQ(svc_.count("POST", kChatPath), 1u);
}

TEST_F(StreamChatTest, EachBodyPieceMustArriveWithinThePieceWait) {
  svc_.on("POST", kChatPath).sse({hosted::content_delta("a"), pause(2500ms), hosted::done()});
  ClientTuning tuning;
  tuning.stream_piece_wait = 1s;
  // The overall limit is raised to 120 seconds, so that only the one-second wait for a piece can
  // end this call during the 2.5-second pause.
  const Error e = error_of([&] { chat(client(120, tuning)); });
  EXPECT_STREQ(e.what(), "chat stream timed out after 1 seconds waiting for the next SSE event");
}

TEST_F(StreamChatTest, APlainServersFirstEventMayTakeLongerThanThePieceWait) {
  ClientTuning tuning;
  tuning.stream_piece_wait = 1s;
  tuning.plain_first_event_wait = 2s;
  // The pause of 1.5 seconds lies between the two waits, so the outcome tells which one was
  // applied. The keepalive in front must not count as the first event, or the shorter wait would
  // already be running.
  const std::vector<kelvane::testing::BodyStep> slow_start = {
      hosted::keepalive(), pause(1500ms), hosted::content_delta("a"), hosted::finish("stop")};
  // Once the first event has come, the ordinary one-second wait holds for a plain server too, so
  // the same 1.5 seconds are now too long.
  const std::vector<kelvane::testing::BodyStep> slow_later = {hosted::content_delta("a"), pause(1500ms),
                                                              hosted::finish("stop")};
  const std::vector<kelvane::testing::BodyStep> too_slow = {pause(2500ms), hosted::finish("stop")};
  struct Case {
    const char* name;
    ServiceKind kind;
    // A reference, so the step lists above must outlive the table.
    const std::vector<kelvane::testing::BodyStep>& steps;
    // Empty where the reply must succeed with the text "a"; otherwise the full error message.
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"plain, slow first event", ServiceKind::Plain, slow_start, std::nullopt},
      {"plain, a slow later event", ServiceKind::Plain, slow_later,
       "chat stream timed out after 1 seconds waiting for the next SSE event"},
      {"plain, past the first-event wait", ServiceKind::Plain, too_slow,
       "chat stream timed out after 2 seconds waiting for the next SSE event"},
      {"hosted, slow first event", ServiceKind::Hosted, slow_start,
       "chat stream timed out after 1 seconds waiting for the next SSE event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::StandIn svc;
    svc.on("POST", kChatPath).sse(c.steps);
    remember_service_kind(svc.base_url(), c.kind);
    const OpenAiClient plain(testing::settings_for(svc.base_url(), 120), tuning);
    if (c.failure) {
      EXPECT_EQ(error_of([&] { chat(plain); }).what(), *c.failure);
    } else {
      EXPECT_EQ(chat(plain).content, "a");
    }
  }
  forget_service_kinds();
}

TEST_F(StreamChatTest, ASemanticStallFinishesTheReply) {
  const std::string progress = hosted::progress({{"request_status", "running"}});
  std::vector<kelvane::testing::BodyStep> steps = {
      hosted::tool_call_start(0, "c1", "read_file", R"({"path":"x"})")};
  // Forty progress frames, 100 ms apart, stretch the body over about 4 seconds. The connection is
  // therefore not silent, but no reply data follows the tool call, and that is what counts as a
  // stall.
  for (int i = 0; i < 40; ++i) {
    steps.emplace_back(pause(100ms));
    steps.emplace_back(progress);
  }
  steps.emplace_back(hosted::done());
  svc_.on("POST", kChatPath).sse(steps);
  const auto reply = chat();
  ASSERT_EQ(reply.tool_calls.size(), 1u);
  // Finished by the stall, well before the end marker.
  for (const auto& e : events_) EXPECT_FALSE(std::holds_alternative<Event::Done>(e.value));
}

TEST_F(StreamChatTest, BrokenStreams) {
  struct Case {
    const char* name;
    std::vector<kelvane::testing::BodyStep> steps;
    std::string message;
  };
  // The first body closes before the blank line that ends an event. The last one is valid JSON,
  // yet a request id alone makes it neither a reply chunk nor a progress frame.
  const Case cases[] = {
      {"closes mid-event",
       {hosted::content_delta("a"), std::string("data: {\"choices\"")},
       "stream ended with incomplete SSE buffer"},
      {"error frame", {hosted::error_frame("boom")}, "chat completion stream error: boom"},
      {"undecodable payload", {std::string("data: {oops\n\n")}, "parse SSE chat chunk: {oops"},
      {"not a frame",
       {std::string("data: {\"request_id\":\"r\"}\n\n")},
       "parse SSE chat chunk: {\"request_id\":\"r\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::StandIn svc;
    svc.on("POST", kChatPath).sse(c.steps);
    const Error e = error_of([&] { chat(OpenAiClient(testing::settings_for(svc.base_url()))); });
    EXPECT_EQ(e.what(), c.message);
    // A malformed stream or a plain error frame is final: sending the same request again is not
    // attempted.
    EXPECT_EQ(svc.count("POST", kChatPath), 1u);
  }
}

TEST_F(StreamChatTest, ACharacterSplitAcrossPiecesSurvives) {
  const std::string frame = hosted::content_delta("gr\u00fc\u00dfe \U0001F600");
  // The byte f0 opens the four-byte emoji. Adding 2 cuts behind its second byte, so each piece
  // holds half of the character and neither half is valid UTF-8 alone.
  const std::size_t cut = frame.find("\xf0") + 2;
  svc_.on("POST", kChatPath).sse({frame.substr(0, cut), pause(50ms), frame.substr(cut), hosted::done()});
  EXPECT_EQ(chat().content, "gr\u00fc\u00dfe \U0001F600");
}

TEST_F(StreamChatTest, UnreachableServiceFailsWithTheMethodAndUrl) {
  kelvane::testing::StandIn gone;
  // The address is read while the service still runs; after stop() nothing of this test listens
  // there any more.
  const std::string base = gone.base_url();
  gone.stop();
  const Error e = error_of([&] { chat(OpenAiClient(testing::settings_for(base))); });
  // The outermost message names the request, and the transport's own error stays below it in the
  // chain, where callers can find it by type.
  EXPECT_EQ(e.chain().front(), "POST " + base + "/v1/chat/completions");
  EXPECT_NE(e.find<http::TransportError>(), nullptr);
}

TEST_F(StreamChatTest, StoppingEndsTheCallAtAnyWait) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"waiting for the body", Reply::sse({hosted::content_delta("a"), pause(20s), hosted::done()})},
      {"waiting for the head", Reply::sse({hosted::done()}).delay_head(20s)},
      {"waiting to retry", Reply::json(503, hosted::retry_after(60))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvane::testing::StandIn svc;
    svc.on("POST", kChatPath).reply(c.reply);
    // Declared before the thread that uses it, so it is destroyed after the thread has been
    // joined.
    std::stop_source stop;
    std::jthread stopper([&] {
      // By 300 ms each call has reached its long wait of 20 or 60 seconds, so the stop has to
      // interrupt that wait and not merely be noticed before it.
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    const Error e =
        error_of([&] { chat(OpenAiClient(testing::settings_for(svc.base_url(), 120)), stop.get_token()); });
    EXPECT_NE(e.find<http::CancelledError>(), nullptr) << e.full_text();
  }
}

}  // namespace
}  // namespace kelvane::client
