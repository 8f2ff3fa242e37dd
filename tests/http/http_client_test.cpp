#include "http/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/stand_in.hpp"

namespace kelvane::http {
namespace {

using namespace std::chrono_literals;
using testing::pause;
using testing::Reply;
using testing::StandIn;

Request get(const StandIn& svc, std::string_view path) {
  return Request{"GET", svc.base_url() + std::string(path), {}, ""};
}

// The wait applies to each piece anew, so a whole body may take longer than it. The loop ends at
// the empty result that marks the end of the body; an error thrown by next_piece passes through,
// and the pieces collected so far are lost with it.
std::vector<std::string> read_pieces(ResponseStream& stream, WaitLimit wait = 5s) {
  std::vector<std::string> pieces;
  while (auto piece = stream.next_piece(wait)) pieces.push_back(std::move(*piece));
  return pieces;
}

// Runs `f`, which must throw an Error; returns it.
template <class F>
Error error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  // ADD_FAILURE marks the test as failed but does not leave it, so the caller still needs an Error
  // to go on with.
  ADD_FAILURE() << "no error thrown";
  return Error("none");
}

TEST(HttpClient, SendsRequestsAndReadsWholeAnswers) {
  StandIn svc;
  svc.on("GET", "/v1/models").json(200, R"({"data":[]})").header("X-Request-Id", "abc");
  // The echo sends the request body back, so the answer shows that the body reached the service
  // unchanged.
  svc.on("POST", "/v1/rust/audit").handle(testing::hosted::echo_json());
  svc.on("PATCH", "/v1/kelvane/sessions/r1").json(200, testing::hosted::remote_session("r1"));
  svc.on("POST", "/v1/request/x/cancel").status(202);
  Client client;

  Response listed = client.send(get(svc, "/v1/models"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.success());
  EXPECT_EQ(listed.body, R"({"data":[]})");
  EXPECT_EQ(listed.headers.find("x-request-id"), "abc");
  EXPECT_EQ(listed.headers.find("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(listed.url, svc.base_url() + "/v1/models");

  Request audit{"POST",
                svc.base_url() + "/v1/rust/audit",
                {{"x-api-key", "k1"}, {"content-type", "application/json"}},
                R"({"crate":"x"})"};
  EXPECT_EQ(client.send(audit).body, R"({"crate":"x"})");

  Request patch{"PATCH",
                svc.base_url() + "/v1/kelvane/sessions/r1",
                {{"content-type", "application/json"}},
                R"({"model":"m2"})"};
  EXPECT_EQ(client.send(patch).status, 200);

  Request cancel{"POST", svc.base_url() + "/v1/request/x/cancel", {{"x-api-key", "k1"}}, ""};
  Response cancelled = client.send(cancel);
  EXPECT_EQ(cancelled.status, 202);
  EXPECT_EQ(cancelled.body, "");

  // The service records requests in the order they came, so the indexes below follow the four
  // sends above.
  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  // Accept is libcurl's own addition; the test did not set it. libcurl adds no User-Agent unless
  // it is given one.
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  EXPECT_FALSE(requests[0].header("user-agent"));
  EXPECT_EQ(requests[1].header("x-api-key"), "k1");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"crate":"x"})");
  EXPECT_EQ(requests[2].method, "PATCH");
  EXPECT_EQ(requests[2].body, R"({"model":"m2"})");
  // A POST without a body says so and is not labelled as a form.
  EXPECT_EQ(requests[3].header("content-length"), "0");
  EXPECT_FALSE(requests[3].header("content-type"));
}

TEST(HttpClient, NonSuccessAnswersAreAnswersNotErrors) {
  StandIn svc;
  // Each request takes the next answer of the script: 503, then 429, then 200.
  svc.on("POST", "/v1/chat/completions")
      .json(503, testing::hosted::retry_after(1))
      .json(429, R"({"error":"slow down"})")
      .json(200, "{}");
  Client client;
  Request post{"POST", svc.base_url() + "/v1/chat/completions", {}, "{}"};
  Response first = client.send(post);
  EXPECT_EQ(first.status, 503);
  EXPECT_FALSE(first.success());
  EXPECT_EQ(first.body, R"({"retry_after_seconds":1})");
  EXPECT_EQ(client.send(post).status, 429);
  EXPECT_EQ(client.send(post).status, 200);
  EXPECT_EQ(client.send(post).status, 200);  // the last answer repeats

  Response unscripted = client.send(get(svc, "/nowhere"));
  EXPECT_EQ(unscripted.status, 404);
}

TEST(HttpClient, LargeBodiesAreSentWithoutWaitingForContinue) {
  StandIn svc;
  svc.on("POST", "/v1/kelvane/sessions/r1/events").json(200, testing::hosted::pushed_events(1, 3));
  Client client;
  // For larger bodies libcurl can send an Expect header and hold the body back until the server
  // agrees, which costs a wait with servers that never reply to it. The missing header shows that
  // the client turns this off.
  std::string body(4096, 'x');
  Response r = client.send({"POST", svc.base_url() + "/v1/kelvane/sessions/r1/events", {}, body});
  EXPECT_EQ(r.status, 200);
  auto recorded = svc.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_FALSE(recorded[0].header("expect"));
  EXPECT_EQ(recorded[0].body, body);
}

TEST(HttpClient, CopiesShareOneConnectionPool) {
  StandIn svc;
  svc.on("GET", "/a").text(200, "a");
  Client client;
  Client copy = client;
  client.send(get(svc, "/a"));
  copy.send(get(svc, "/a"));
  auto recorded = svc.requests();
  ASSERT_EQ(recorded.size(), 2u);
  // The remote port is the client's end of the connection, so equal ports mean that both requests
  // went over one connection, though two Client objects sent them.
  EXPECT_EQ(recorded[0].remote_port, recorded[1].remote_port);
}

TEST(HttpClient, RejectsHeaderFieldsThatCouldSplitTheRequest) {
  Client client;
  Error e = error_of([&] {
    // The line break in the value would start a header line of its own. The exact match on the
    // error text also shows that the field is refused before any connecting: a failure to reach
    // the port would read differently.
    client.send({"GET", "http://127.0.0.1:1/", {{"x-api-key", "k\r\nHost: evil"}}, ""});
  });
  EXPECT_EQ(e.full_text(), "invalid header field `x-api-key`");  // the value is never shown
}

TEST(HttpClientStream, PiecesArriveInOrderAsTheyAreSent) {
  StandIn svc;
  namespace hosted = testing::hosted;
  // The pauses let each event arrive by itself. Without them two events could be read together,
  // and the comparison piece by piece would not hold.
  svc.on("POST", "/v1/chat/completions")
      .sse({hosted::content_delta("Hel"), pause(50ms), hosted::content_delta("lo"), pause(50ms),
            hosted::done()})
      .header("x-request-id", "req-1");
  Client client;
  ResponseStream stream = client.open({"POST", svc.base_url() + "/v1/chat/completions", {}, "{}"}, 2s);
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.headers().find("X-REQUEST-ID"), "req-1");
  EXPECT_EQ(stream.headers().find("content-type"), "text/event-stream");
  std::vector<std::string> pieces = read_pieces(stream);
  EXPECT_EQ(pieces, (std::vector<std::string>{hosted::content_delta("Hel"), hosted::content_delta("lo"),
                                              hosted::done()}));
  EXPECT_TRUE(stream.finished());
  EXPECT_FALSE(stream.next_piece(1s));  // the end stays the end
  // Spells out the bytes once, so that the comparison above does not rest on the helper alone.
  EXPECT_EQ(pieces[0], "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n");
}

TEST(HttpClientStream, BytesOfOneCharacterSplitAcrossPiecesArriveUnchanged) {
  StandIn svc;
  // "é" is C3 A9: the two bytes go out as two pieces.
  svc.on("GET", "/split").sse({"data: caf\xC3", pause(50ms), "\xA9\n\n"});
  Client client;
  ResponseStream stream = client.open(get(svc, "/split"), 2s);
  std::vector<std::string> pieces = read_pieces(stream);
  // Pieces are raw bytes: neither half is valid UTF-8 by itself, and the client neither holds the
  // first back nor replaces it. Joining characters is left to the reader.
  EXPECT_EQ(pieces, (std::vector<std::string>{"data: caf\xC3", "\xA9\n\n"}));
}

TEST(HttpClientStream, BodyEndingInsideAnEventEndsNormally) {
  StandIn svc;
  // The HTTP body is complete even though the event in it is not, so the client reports a normal
  // end. No pause separates the two parts, so the test joins the pieces instead of counting on
  // where they split.
  svc.on("GET", "/cut").sse({testing::hosted::content_delta("a"), "data: {\"cho"});
  Client client;
  ResponseStream stream = client.open(get(svc, "/cut"), 2s);
  std::string body;
  for (const std::string& piece : read_pieces(stream)) body += piece;
  EXPECT_EQ(body, testing::hosted::content_delta("a") + "data: {\"cho");
}

TEST(HttpClientStream, DroppedConnectionIsATransportErrorWithCurlText) {
  StandIn svc;
  // The connection goes away before the body's end has been announced, which libcurl reports as a
  // partial file. That sets this case apart from the one above, where the same cut event ends an
  // orderly body.
  svc.on("GET", "/drop").sse({"data: x\n\n", pause(30ms), "data: {\"cho", testing::drop_connection()});
  Client client;
  ResponseStream stream = client.open(get(svc, "/drop"), 2s);
  Error e = error_of([&] { read_pieces(stream); });
  ASSERT_NE(e.find<TransportError>(), nullptr);
  EXPECT_EQ(e.find<TransportError>()->curl_code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(e.find<TimeoutError>(), nullptr);
  EXPECT_NE(e.full_text().find("transfer closed"), std::string::npos) << e.full_text();
}

TEST(HttpClientStream, ReaderThatFallsBehindGetsEveryByteInBoundedPieces) {
  StandIn svc;
  std::string big;
  // Counting numbers make every stretch of the text different, so a lost, repeated or swapped part
  // shows up in the comparison. Repeated filler would hide a swap.
  for (int i = 0; big.size() < 1024 * 1024; ++i) big += std::to_string(i) + ",";
  svc.on("GET", "/big").sse({big});
  Client client;
  ResponseStream stream = client.open(get(svc, "/big"), 2s);
  std::this_thread::sleep_for(100ms);  // let the server get far ahead
  std::string body;
  std::size_t largest = 0;
  while (auto piece = stream.next_piece(5s)) {
    largest = std::max(largest, piece->size());
    body += *piece;
  }
  EXPECT_EQ(body, big);
  // The body has at least 1,048,576 bytes and a piece at most 524,288, so it takes two pieces or
  // more, however far ahead the server got.
  EXPECT_LE(largest, 512u * 1024u);
}

TEST(HttpClientWaits, ResponseHeadLateIsATimeout) {
  StandIn svc;
  // The head comes after 10 s and the limit is 200 ms, so only the limit can end this wait early.
  svc.on("POST", "/v1/chat/completions").sse({testing::hosted::done()}).delay_head(10s);
  Client client;
  Error e = error_of([&] {
    client.open({"POST", svc.base_url() + "/v1/chat/completions", {}, "{}"}, 200ms);
  });
  const auto* timeout = e.find<TimeoutError>();
  ASSERT_NE(timeout, nullptr);
  // The error names the wait that ran out and the limit it had, so a caller can tell a late head
  // from a stalled body.
  EXPECT_EQ(timeout->phase, WaitPhase::ResponseHead);
  EXPECT_EQ(timeout->limit, Clock::duration(200ms));
  EXPECT_EQ(e.find<CancelledError>(), nullptr);
  EXPECT_EQ(e.find<TransportError>(), nullptr);
}

TEST(HttpClientWaits, TheCallersWorkRunsOnceWhileTheAnswerIsAwaited) {
  // The service answers only once the work has run, and the work sees the
  // service holding the whole request: it ran after the last byte went out
  // and before the head came. A body of 4 MiB takes more than one send.
  StandIn svc;
  std::atomic<int> runs{0};
  std::atomic<bool> request_was_there{false};
  std::atomic<bool> answered_after_work{false};
  svc.on("POST", "/v1/chat/completions").handle([&](const testing::RecordedRequest&) {
    // The handler and the work wait for each other in turn: the work waits for the request to be
    // recorded, the handler for the work to have run. If the client ran the work only after the
    // head, this wait would give up after 10 s, still within the 20 s limit, and the flag would
    // stay false instead of the test hanging.
    answered_after_work = testing::eventually([&] { return runs.load() > 0; }, 10s);
    return Reply::sse({testing::hosted::done()});
  });
  Client client;
  Request request{"POST", svc.base_url() + "/v1/chat/completions", {}, std::string(4 << 20, 'x')};
  request.on_sent = [&] {
    ++runs;
    request_was_there = svc.wait_for_requests_to("POST", "/v1/chat/completions", 1, 10s);
  };
  ResponseStream stream = client.open(std::move(request), 20s);
  EXPECT_EQ(stream.status(), 200);
  (void)read_pieces(stream);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(request_was_there);
  EXPECT_TRUE(answered_after_work);

  // Time spent in the work is not the server's: a head that comes in time
  // after work longer than the limit is no time-out.
  svc.on("POST", "/v1/chat/completions").sse({testing::hosted::done()}).delay_head(800ms);
  Request slow{"POST", svc.base_url() + "/v1/chat/completions", {}, "{}"};
  // The work takes 600 ms and the head comes after 800 ms, so about 200 ms of waiting remain once
  // the work is done, under the limit of 400 ms. If the work counted against the limit, it would
  // have run out before the work ended.
  slow.on_sent = [] { std::this_thread::sleep_for(600ms); };
  ResponseStream answered = client.open(std::move(slow), 400ms);
  EXPECT_EQ(answered.status(), 200);

  // A request that fails before it goes out runs none of it.
  int port = 0;
  {
    // The service is gone at the end of this block, which leaves a port where nobody listens and a
    // connection is refused.
    StandIn gone;
    port = gone.port();
  }
  Request refused{"POST", "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions", {}, "{}"};
  refused.on_sent = [&] { ++runs; };
  (void)error_of([&] { client.open(std::move(refused), 2s); });
  // The count is still the one from the first request: the slow request's work does not touch it,
  // and the refused one never got as far as running its own.
  EXPECT_EQ(runs.load(), 1);
}

TEST(HttpClientWaits, StalledBodyIsATimeoutForEachPieceOnItsOwn) {
  StandIn svc;
  // The second piece comes after 300 ms, within its own 2 s. The third would come after 10 s and
  // is given 200 ms.
  svc.on("GET", "/stall").sse({"data: 1\n\n", pause(300ms), "data: 2\n\n", pause(10s), "data: 3\n\n"});
  Client client;
  // The head wait does not limit the body.
  ResponseStream stream = client.open(get(svc, "/stall"), 2s);
  EXPECT_EQ(stream.next_piece(2s), "data: 1\n\n");
  EXPECT_EQ(stream.next_piece(2s), "data: 2\n\n");
  Error e = error_of([&] { stream.next_piece(200ms); });
  const auto* timeout = e.find<TimeoutError>();
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->phase, WaitPhase::BodyPiece);
  EXPECT_EQ(timeout->limit, Clock::duration(200ms));
}

TEST(HttpClientWaits, HugeLimitsDoNotOverflow) {
  StandIn svc;
  svc.on("GET", "/a").text(200, "a");
  Client client;
  // Adding the largest duration to the present time overflows the clock's signed count. A deadline
  // worked out that way could lie in the past and end the wait at once; here the answer must still
  // arrive.
  ResponseStream stream = client.open(get(svc, "/a"), Clock::duration::max());
  EXPECT_EQ(stream.read_to_end(Clock::duration::max()), "a");
}

TEST(HttpClientWaits, StopTokenEndsEveryWaitPromptly) {
  StandIn svc;
  svc.on("GET", "/head").status(200).delay_head(20s);
  svc.on("GET", "/body").sse({"data: 1\n\n", pause(20s), "data: 2\n\n"});
  Client client;

  struct Case {
    const char* name;
    std::function<void(std::stop_token)> wait;
  };
  // Kept outside the case's function, so that closing the stream is not part of the time measured
  // below.
  std::optional<ResponseStream> body_stream;
  Case cases[] = {
      {"response head", [&](std::stop_token stop) { client.open(get(svc, "/head"), kNoLimit, stop); }},
      {"body piece",
       [&](std::stop_token stop) {
         // Opening and the first piece do not get the token, so the stop can only take effect in
         // the second next_piece, the wait this case is about.
         body_stream.emplace(client.open(get(svc, "/body"), 2s));
         EXPECT_EQ(body_stream->next_piece(2s), "data: 1\n\n");
         body_stream->next_piece(kNoLimit, stop);
       }},
      {"whole body", [&](std::stop_token stop) { client.send(get(svc, "/body"), kNoLimit, stop); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source source;
    // Declared after the source, so it is joined before the source goes away at the end of each
    // round.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(150ms);
      source.request_stop();
    });
    auto started = Clock::now();
    Error e = error_of([&] { c.wait(source.get_token()); });
    auto took = Clock::now() - started;
    EXPECT_NE(e.find<CancelledError>(), nullptr) << e.full_text();
    EXPECT_EQ(e.find<TimeoutError>(), nullptr);
    // The service would stay silent for 20 s and the waits under test have no limit, so ending
    // within 2 s is the token's doing.
    EXPECT_LT(took, 2s);
  }

  // A token already stopped sends nothing and waits for nothing.
  std::stop_source stopped;
  stopped.request_stop();
  Error e = error_of([&] { client.send(get(svc, "/head"), kNoLimit, stopped.get_token()); });
  EXPECT_NE(e.find<CancelledError>(), nullptr);
}

TEST(HttpClientRedirects, FollowedOnlyWithinTheSameOrigin) {
  StandIn svc;
  StandIn other;
  svc.on("GET", "/old").redirect(302, "/new");
  svc.on("GET", "/new").text(200, "moved here").header("x-request-id", "final");
  // A 303 turns the POST into a GET without a body, so the content type is dropped with it. The
  // key header stays, as the target has the same origin.
  svc.on("POST", "/see-other").redirect(303, svc.base_url() + "/result");
  svc.on("GET", "/result").text(200, "result");
  // A 307 keeps method and body, which is why the second POST gets its own body back from /kept.
  svc.on("POST", "/temporary").redirect(307, "/kept");
  svc.on("POST", "/kept").handle([](const testing::RecordedRequest& r) { return Reply::text(200, r.body); });
  svc.on("GET", "/elsewhere").redirect(302, other.base_url() + "/x");
  // Same port, another host name: another origin.
  svc.on("GET", "/by-name").redirect(301, "http://localhost:" + std::to_string(svc.port()) + "/new");
  svc.on("GET", "/loop").redirect(302, "/loop");
  other.on("GET", "/x").text(200, "should not be reached");
  Client client;

  Response followed = client.send(get(svc, "/old"));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "moved here");
  EXPECT_EQ(followed.headers.find("x-request-id"), "final");
  EXPECT_EQ(followed.url, svc.base_url() + "/new");

  Request post{"POST",
               svc.base_url() + "/see-other",
               {{"content-type", "application/json"}, {"x-api-key", "k"}},
               "{}"};
  EXPECT_EQ(client.send(post).body, "result");
  auto result = svc.requests_to("GET", "/result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].body, "");
  EXPECT_FALSE(result[0].header("content-type"));
  EXPECT_EQ(result[0].header("x-api-key"), "k");

  post.url = svc.base_url() + "/temporary";
  EXPECT_EQ(client.send(post).body, "{}");

  for (const char* path : {"/elsewhere", "/by-name"}) {
    SCOPED_TRACE(path);
    Response answer = client.send(get(svc, path));
    // A redirect to another origin is not an error: the caller gets the redirect answer itself,
    // with its location, and may decide what to do.
    EXPECT_TRUE(answer.status == 301 || answer.status == 302) << answer.status;
    EXPECT_TRUE(answer.headers.find("location"));
  }
  EXPECT_EQ(other.requests().size(), 0u);

  Error e = error_of([&] { client.send(get(svc, "/loop")); });
  EXPECT_EQ(e.full_text(), "too many redirects (more than 10)");
  EXPECT_NE(e.find<TransportError>(), nullptr);
  // The first request and the ten redirects followed after it make 11; the eleventh redirect is
  // the one that fails.
  EXPECT_EQ(svc.count("GET", "/loop"), 11u);
}

TEST(HttpClientFailures, RefusedConnectionCarriesCurlsText) {
  int port = 0;
  {
    // Lives only long enough to learn a port that is free again afterwards.
    StandIn gone;
    port = gone.port();
  }
  Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
  Error e = error_of([&] { client.send({"GET", url, {}, ""}); });
  const auto* transport = e.find<TransportError>();
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_NE(e.full_text().find("Failed to connect to 127.0.0.1 port " + std::to_string(port)),
            std::string::npos)
      << e.full_text();
}

TEST(HttpClientFailures, UnsupportedSchemeIsATransportError) {
  Client client;
  // A local file must not come back as the body of an answer; the scheme fails with libcurl's own
  // code.
  Error e = error_of([&] { client.send({"GET", "file:///etc/passwd", {}, ""}); });
  ASSERT_NE(e.find<TransportError>(), nullptr);
  EXPECT_EQ(e.find<TransportError>()->curl_code, CURLE_UNSUPPORTED_PROTOCOL);
}

// The maps file lists what is mapped into this process, so a shared libcurl appears there by its
// file name once it is loaded. If the file cannot be opened, the answer is false.
bool libcurl_is_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libcurl") != std::string::npos) return true;
  }
  return false;
}

// Whether a preload, before any request, loads libcurl, and the requests
// after it work; the exit status of a process of its own, which nothing has
// made load libcurl before.
int preload_then_request() {
  const bool before = libcurl_is_loaded();
  const Client unused;  // a client alone loads nothing
  const bool after_client = libcurl_is_loaded();
  {
    // Two at once: the library is set up once, whichever gets there first;
    // each waits for its thread's load when it ends.
    const CurlPreload first;
    const CurlPreload second;
  }
  // Both preloads have ended with the block above, and with them their loading threads, so this
  // does not look too early.
  const bool after_preload = libcurl_is_loaded();
  StandIn svc;
  svc.on("GET", "/a").text(200, "a");
  const bool answered = Client().send({"GET", svc.base_url() + "/a", {}, ""}, 5s).body == "a";
  // The status is 0 only if all four observations hold: not loaded at the start, not loaded by a
  // client, loaded by the preload, and a request answered.
  return !before && !after_client && after_preload && answered ? 0 : 1;
}

TEST(CurlPreload, LoadsLibcurlBeforeAnyRequestAndRequestsStillWork) {
  // The threadsafe style runs the test program afresh for the child. A plain fork would inherit
  // the libcurl that earlier tests have already loaded, and the first observation would fail.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child with the status at once, without running exit handlers or static
  // destructors.
  EXPECT_EXIT(std::_Exit(preload_then_request()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvane::http
