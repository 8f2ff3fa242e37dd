/*
 * Runs real servers on the loopback address inside the test process and checks what they put on
 * the wire. A typical test fills a Router, hands it to a RunningServer, sends bytes through a
 * RawClient and splits the reply with parse_raw_responses; raw_exchange does the client's part for
 * a single request. Handlers run on the server's threads, so tests share state with them through
 * atomics, promises or a mutex. Reading to the end finishes only when the server closes, so the
 * last request on a connection must ask for that or give the server a reason to do it.
 */
#include "http_server/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.hpp"
#include "support/errors.hpp"

namespace kelvane::http_server {
namespace {

using namespace std::chrono_literals;

// Every wait on the network is bounded so that a fault hangs no test run;
// the bound is far above what any answer needs.
constexpr int kNetworkGuardMs = 10'000;

/// A plain TCP client, for exact bytes on the wire (libcurl would tidy a
/// target such as "/a/../b" before sending it).
class RawClient {
 public:
  // Connects over IPv4 loopback, with port and address put in network byte order. A failed connect
  // is recorded as a test failure without throwing, so the object still exists.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "connect failed";
  }
  ~RawClient() { close(); }
  // The object owns its descriptor; a copy would close the same number twice, perhaps after the
  // system had given it to another socket.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Loops because the kernel may take fewer bytes than offered. MSG_NOSIGNAL turns a write to a
  // closed connection into an error; without it SIGPIPE would end the whole test process.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send failed";
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  /// Reads until `received()` holds `marker`; false when the connection
  /// closed first.
  bool read_until(std::string_view marker) {
    // Searches all that has arrived so far, so a marker split over two reads is found. A marker
    // received earlier matches at once, so a caller that waits for a new answer needs text no
    // earlier answer held.
    while (received_.find(marker) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }

  /// Reads until the server closes the connection.
  const std::string& read_until_closed() {
    // The loop also ends when the guard time runs out, but read_some has then recorded a failure.
    // The result includes bytes that earlier calls read.
    while (read_some()) {
    }
    return received_;
  }

  const std::string& received() const { return received_; }

  /// Sends what it can without failing the test; false once the server has
  /// closed the connection (or its end is gone).
  bool try_send(std::string_view bytes) {
    // A partial send counts as false too, so this suits short pieces.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  /// True when the server has closed the connection by now (its end of the
  /// stream read, or the connection reset); does not wait.
  bool closed_by_server() {
    // With a timeout of 0, poll only looks. A hang-up or error is reported even though just POLLIN
    // is asked for, and recv then returns 0 or less. Bytes that turn up instead are kept for later
    // reads.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
    return n <= 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as gone, so that the destructor does not close it again after an explicit
    // close.
    fd_ = -1;
  }

 private:
  // Does one bounded read. An orderly close (0) and a reset (negative) both count as the end of
  // the stream; only silence for the whole guard time is a test failure.
  bool read_some() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kNetworkGuardMs) != 1) {
      ADD_FAILURE() << "no answer from the server; so far: " << received_;
      return false;
    }
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
};

// One parsed answer. Lookups in `headers` ignore letter case: the server writes "Content-Length"
// and the tests ask for "content-length". A status of 0 means that no answer was parsed.
struct RawResponse {
  int status = 0;
  http::Headers headers;
  std::string body;
};

// Joins the data of a chunked body, whose sizes are hexadecimal. For "3\r\nabc\r\n0\r\n\r\n" it
// reads size 3, takes "abc", drops those 3 bytes and their line end, then stops at size 0.
std::string decode_chunked_body(std::string_view raw) {
  std::string out;
  while (true) {
    std::size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (size == 0) break;
    out += raw.substr(0, size);
    // A body cut short may lack the chunk's closing line end, and removing more than the view
    // holds is undefined behaviour.
    raw.remove_prefix(std::min(raw.size(), size + 2));
  }
  return out;
}

/// Every whole answer in `raw`, in order (bodies by their length or chunks;
/// an answer to HEAD has no body whatever its length says, so `head` lists
/// which answers those are).
std::vector<RawResponse> parse_raw_responses(std::string_view raw, std::vector<bool> head = {}) {
  std::vector<RawResponse> out;
  while (!raw.empty()) {
    std::size_t end = raw.find("\r\n\r\n");
    // A head that never ended is dropped without a report, so callers check how many answers they
    // got.
    if (end == std::string_view::npos) break;
    // Keeps the line end of the last header, because the loop below looks for one after each line.
    std::string_view head_text = raw.substr(0, end + 2);
    raw.remove_prefix(end + 4);
    RawResponse r;
    // In "HTTP/1.1 200 OK" the version and its blank take 9 characters, and the status is the next
    // three.
    r.status = std::stoi(std::string(head_text.substr(9, 3)));
    std::size_t pos = head_text.find("\r\n") + 2;
    while (pos < head_text.size()) {
      std::size_t eol = head_text.find("\r\n", pos);
      std::string_view line = head_text.substr(pos, eol - pos);
      std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.add(std::string(line.substr(0, colon)), std::string(value));
      pos = eol + 2;
    }
    // The number of answers parsed so far is the index of this one. Answers beyond the end of
    // `head` count as having a body, so the list may be left out when there is no HEAD request.
    bool is_head = out.size() < head.size() && head[out.size()];
    if (auto te = r.headers.find("transfer-encoding"); te && *te == "chunked") {
      // The last chunk is normally found by the line end before it, 7 bytes in all. A body without
      // data has no such line end in front and is just the 5 bytes "0\r\n\r\n". With no last chunk
      // at all, everything left is taken as the body.
      std::size_t last = raw.find("\r\n0\r\n\r\n");
      std::size_t stop =
          raw.substr(0, 5) == "0\r\n\r\n" ? 5 : (last == std::string_view::npos ? raw.size() : last + 7);
      r.body = decode_chunked_body(raw.substr(0, stop));
      raw.remove_prefix(stop);
    } else if (auto len = r.headers.find("content-length"); len && !is_head) {
      // A body shorter than its declared length is returned as far as it came: substr clips by
      // itself, and the removal below is clipped by hand.
      std::size_t n = std::stoul(std::string(*len));
      r.body = std::string(raw.substr(0, n));
      raw.remove_prefix(std::min(n, raw.size()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

/// One request on its own connection, "Connection: close" added.
RawResponse raw_exchange(std::uint16_t port, std::string_view method, std::string_view target,
                         std::string_view extra_headers = "", std::string_view body = "") {
  RawClient client(port);
  std::string request =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  // Added as it stands, so each extra header must bring its own "\r\n".
  request += extra_headers;
  // A request without a body carries no Content-Length unless the caller passes one in the extra
  // headers.
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  client.send(request);
  // The parser must be told about HEAD, since such an answer declares a length and sends nothing
  // after it.
  auto responses = parse_raw_responses(client.read_until_closed(), {method == "HEAD"});
  if (responses.size() != 1) {
    ADD_FAILURE() << "expected one answer, got: " << client.received();
    return {};
  }
  return responses.front();
}

// Makes a handler whose answer shows which route was chosen and what it captured, such as
// "skill|id=abc". The name is captured by value because the handler is used after this call has
// returned.
Handler answer_with(std::string name) {
  return [name](Request& req) {
    std::string text = name;
    for (const auto& [key, value] : req.path_params) text += "|" + key + "=" + value;
    return Response::text(200, text);
  };
}

/// A server on 127.0.0.1 with a port of the system's choice.
struct RunningServer {
  // Sets the address, port and thread count itself, over whatever `options` holds; the other
  // options pass through. The server is started before the constructor returns, so requests can be
  // sent at once.
  explicit RunningServer(Router router, ServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    options.threads = 2;
    server = std::make_unique<Server>(std::move(router), std::move(options));
    server->start();
  }
  std::uint16_t port() const { return server->port(); }
  std::unique_ptr<Server> server;
};

// Builds routes that overlap on purpose. "/api/skills/suggestions" is added after
// "/api/skills/{id}", which also fits it, so a literal can't win merely by being first. The two
// "/x" routes make the router try "lit" as a literal and then as a parameter.
Router routing_table() {
  struct Row {
    const char* method;
    const char* pattern;
    const char* name;
  };
  Router r;
  for (const Row& row :
       {Row{"GET", "/health", "health"}, Row{"GET", "/api/skills", "skills"},
        Row{"POST", "/api/skills", "create_skill"}, Row{"GET", "/api/skills/{id}", "skill"},
        Row{"GET", "/api/skills/suggestions", "suggestions"},
        Row{"POST", "/api/skills/suggestions/{id}/apply", "apply"}, Row{"GET", "/api/jobs/{id}", "job"},
        Row{"PATCH", "/api/jobs/{id}", "patch_job"}, Row{"DELETE", "/api/jobs/{id}", "delete_job"},
        Row{"GET", "/api/runs/{id}/events", "events"}, Row{"GET", "/x/{a}/one", "param_one"},
        Row{"GET", "/x/lit/two", "literal_two"}}) {
    r.add(row.method, row.pattern, answer_with(row.name));
  }
  return r;
}

// Goes through raw_exchange because the targets must arrive unchanged. "%65" is 'e', so an encoded
// literal still matches its route. In a path '+' stays a plus, unlike in a query, and ".." is an
// ordinary segment that climbs nowhere.
TEST(HttpServer, RoutesOnDecodedSegmentsOfTheRawTarget) {
  RunningServer srv(routing_table());
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    // A missing Allow header reads as "" below, so cases that leave this out also check that no
    // methods were listed.
    std::string allow = "";
  };
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "health"},
      {"GET", "/health?x=1&y", 200, "health"},
      {"GET", "/api/skills/suggestions", 200, "suggestions"},
      {"GET", "/api/skills/sugg%65stions", 200, "suggestions"},
      {"GET", "/api/skills/abc", 200, "skill|id=abc"},
      {"GET", "/api/skills/a%20b+c", 200, "skill|id=a b+c"},
      {"GET", "/api/skills/%E2%82%AC", 200, "skill|id=\xE2\x82\xAC"},
      {"GET", "/api/skills/..", 200, "skill|id=.."},
      {"GET", "/api/skills/%2E%2E", 200, "skill|id=.."},
      {"POST", "/api/skills/suggestions/s1/apply", 200, "apply|id=s1"},
      {"GET", "/api/runs/r1/events", 200, "events|id=r1"},
      {"PATCH", "/api/jobs/7", 200, "patch_job|id=7"},
      // Literal beats parameter, but a literal that leads nowhere does not
      // hide the parameter route.
      {"GET", "/x/lit/two", 200, "literal_two"},
      {"GET", "/x/lit/one", 200, "param_one|a=lit"},
      // Refused before routing: an encoded '/' cannot move a request to
      // another route, and no NUL or non-UTF-8 byte reaches a handler.
      {"GET", "/api/runs/x%2Fevents", 400, "encoded '/' in a path segment"},
      {"GET", "/api/skills/a%2fb", 400, "encoded '/' in a path segment"},
      {"GET", "/api/skills/..%00x", 400, "NUL byte in a path segment"},
      {"GET", "/api/skills/%zz", 400, "invalid percent-encoding in path"},
      {"GET", "/api/skills/%FF", 400, "path segment is not valid UTF-8"},
      // No route: 404 with an empty body.
      {"GET", "/nope", 404, ""},
      {"GET", "/api/skills/", 404, ""},
      {"GET", "//health", 404, ""},
      {"GET", "/api/runs/r1/events/more", 404, ""},
      // Known path, unknown method.
      {"DELETE", "/health", 405, "", "GET,HEAD"},
      {"PUT", "/api/jobs/7", 405, "", "GET,HEAD,PATCH,DELETE"},
      {"POST", "/api/skills/suggestions", 405, "", "GET,HEAD"},
      {"BREW", "/api/skills", 405, "", "GET,HEAD,POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawResponse r = raw_exchange(srv.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(std::string(r.headers.find("allow").value_or("")), c.allow);
  }
}

TEST(HttpServer, AnswersHeadAsGetWithoutTheBody) {
  RunningServer srv(routing_table());
  RawResponse r = raw_exchange(srv.port(), "HEAD", "/api/skills/abc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.find("content-length"), std::string_view("12"));  // "skill|id=abc"
  EXPECT_EQ(r.body, "");

  // A second request on the same connection proves no body bytes followed.
  RawClient client(srv.port());
  client.send(
      "HEAD /health HTTP/1.1\r\nHost: t\r\n\r\nGET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // Without the first flag the parser would take 6 bytes of the second answer as the body of the
  // first, since the HEAD answer declares the length of "health".
  auto both = parse_raw_responses(client.read_until_closed(), {true, false});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].body, "");
  EXPECT_EQ(both[1].body, "health");
}

TEST(HttpServer, KeepsConnectionsAliveAcrossPipelinedRequests) {
  RunningServer srv(routing_table());
  RawClient client(srv.port());
  // Both requests go out in one write and neither asks to close. The server must answer them in
  // order and leave the connection open for the third.
  client.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\nGET /api/skills/a HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(client.read_until("skill|id=a"));
  client.send("GET /api/jobs/9 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto all = parse_raw_responses(client.read_until_closed());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].body, "health");
  EXPECT_EQ(all[1].body, "skill|id=a");
  EXPECT_EQ(all[2].body, "job|id=9");
  EXPECT_EQ(all[2].headers.find("connection"), std::string_view("close"));
}

// None of these requests asks for the connection to be closed, so reading to the end also shows
// that the server closes by itself after such a refusal.
TEST(HttpServer, RefusesOtherHttpVersionsAndGarbage) {
  RunningServer srv(routing_table());
  {
    RawClient client(srv.port());
    client.send("GET /health HTTP/1.0\r\nHost: t\r\n\r\n");
    auto r = parse_raw_responses(client.read_until_closed());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 505);
  }
  {
    RawClient client(srv.port());
    client.send("NOT HTTP AT ALL\r\n\r\n");
    auto r = parse_raw_responses(client.read_until_closed());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 400);
  }
  {
    ServerOptions small;
    small.max_header_bytes = 256;
    RunningServer tight(routing_table(), small);
    RawClient client(tight.port());
    // The header value alone is 300 bytes, past the limit of 256 for the head.
    client.send("GET /health HTTP/1.1\r\nX-Big: " + std::string(300, 'a') + "\r\n\r\n");
    auto r = parse_raw_responses(client.read_until_closed());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 431);
  }
}

TEST(HttpServer, HandsHeaderValuesOverAsReceived) {
  Router router;
  router.add("GET", "/echo", [](Request& req) {
    nlohmann::json seen = nlohmann::json::array();
    // Lists the fields in the order they arrived, repeated names included, so that the test can
    // check positions.
    for (const auto& [name, value] : req.headers.fields()) seen.push_back({name, value});
    return Response::json(200, {{"auth", std::string(req.headers.find("authorization").value_or("-"))},
                                {"headers", seen},
                                {"target", req.target}});
  });
  RunningServer srv(std::move(router));
  RawResponse r =
      raw_exchange(srv.port(), "GET", "/echo?q=a%20b+c",
                   "Authorization: Bearer%20tok \r\nauthorization: Bearer second\r\nX-Tab:\tv\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.find("content-type"), std::string_view("application/json"));
  auto body = nlohmann::json::parse(r.body);
  // Not percent-decoded, trailing blank kept; the first of two wins.
  EXPECT_EQ(body["auth"], "Bearer%20tok ");
  EXPECT_EQ(body["target"], "/echo?q=a%20b+c");
  // Host is field 0, Connection 1, the two Authorization fields 2 and 3, and X-Tab 4. The tab
  // before the last value is dropped as leading blank.
  EXPECT_EQ(body["headers"][1], nlohmann::json::array({"Connection", "close"}));
  EXPECT_EQ(body["headers"][4], nlohmann::json::array({"X-Tab", "v"}));
}

TEST(HttpServer, RefusesALargeBodyWith413BeforeReadingIt) {
  Router router;
  router.add("POST", "/echo", [](Request& req) { return Response::text(200, req.body); });
  ServerOptions options;
  options.max_body_bytes = 16;
  // Marks each answer that passes this layer, to show that a refusal over size goes through it as
  // well.
  options.after_routing = [](const Request&, Response& res) { res.headers.add("vary", "origin"); };
  RunningServer srv(std::move(router), options);

  // A body of exactly the limit is accepted; 17 bytes is the first length refused.
  EXPECT_EQ(raw_exchange(srv.port(), "POST", "/echo", "", std::string(16, 'x')).body, std::string(16, 'x'));

  // The declared length alone is refused: the body is never sent, and the
  // answer still comes (no wait for bytes that will not arrive).
  RawClient declared(srv.port());
  declared.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n");
  auto r = parse_raw_responses(declared.read_until_closed());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 413);
  EXPECT_EQ(r[0].headers.find("vary"), std::string_view("origin"));

  // A chunked body is refused once it passes the limit.
  RawClient chunked(srv.port());
  // The first chunk's size "10" is hexadecimal for 16, which fills the limit, and the next 5 bytes
  // pass it. The final chunk is not sent, so the refusal must come before the body ends.
  chunked.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
               std::string(16, 'y') + "\r\n5\r\nzzzzz\r\n");
  r = parse_raw_responses(chunked.read_until_closed());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 413);
}

// A transfer coding the server cannot frame is refused and the connection
// closed: read as a request without a body, its body would be answered as a
// second request (smuggled past whatever checked the first).
TEST(HttpServer, RefusesTransferCodingsItCannotFrameAndCloses) {
  // Counts the runs of both handlers. It is declared before the server, so it is destroyed after
  // the server whose handlers refer to it.
  std::atomic<int> handled{0};
  Router router;
  router.add("POST", "/echo", [&](Request& req) {
    ++handled;
    return Response::text(200, req.body);
  });
  router.add("GET", "/smuggled", [&](Request&) {
    ++handled;
    return Response::text(200, "smuggled");
  });
  RunningServer srv(std::move(router));
  // A complete request placed where the body belongs. If the server took the outer request as
  // having no body, this would be answered as a second one.
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  // "xchunked" contains the right word without being it, and "gzip, chunked" ends in a coding the
  // server can read but starts with one it can't. A mere search for "chunked" would accept both.
  for (const std::string coding : {"xchunked", "gzip", "gzip, chunked", "chunked, gzip", "identity"}) {
    SCOPED_TRACE(coding);
    RawClient client(srv.port());
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + inner);
    auto r = parse_raw_responses(client.read_until_closed());
    ASSERT_EQ(r.size(), 1u) << client.received();
    EXPECT_EQ(r[0].status, 400);
    EXPECT_EQ(r[0].headers.find("connection"), std::string_view("close"));
  }
  {
    RawClient twice(srv.port());
    // Two Transfer-Encoding fields are refused even though each says "chunked" and the body is
    // well formed.
    twice.send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
        "chunked\r\n\r\n0\r\n\r\n");
    auto r = parse_raw_responses(twice.read_until_closed());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 400);
  }
  // None of the refused requests reached a handler. This must be checked before the accepted
  // request below, which raises the count.
  EXPECT_EQ(handled, 0);
  // "chunked" in any spelling is read.
  RawClient chunked(srv.port());
  // The capital letter and the blank after the word must not matter.
  chunked.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: Chunked "
      "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = parse_raw_responses(chunked.read_until_closed());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, "abc");
}

// The head check answers before a byte of the body is read: the handler
// never runs, a body too large is not refused as such, the connection closes
// after an answer to a request with a body and goes on after one without.
TEST(HttpServer, AnAnswerFromTheHeadLeavesTheBodyUnread) {
  std::atomic<int> handled{0};
  Router router;
  router.add("POST", "/echo", [&](Request& req) {
    ++handled;
    return Response::text(200, req.body);
  });
  router.add("GET", "/open", [](Request&) { return Response::text(200, "open"); });
  ServerOptions options;
  options.max_body_bytes = 16;
  // Returning nothing lets the request go on to its body and handler; returning an answer ends it
  // here. Only the head has been read at this point, so the check can use the headers and target
  // but not the body.
  options.before_body = [](const Request& req) -> std::optional<Response> {
    if (req.headers.find("x-pass")) return std::nullopt;
    return Response::text(401, "no pass for " + req.target);
  };
  options.after_routing = [](const Request&, Response& res) { res.headers.add("vary", "origin"); };
  RunningServer srv(std::move(router), options);

  EXPECT_EQ(raw_exchange(srv.port(), "POST", "/echo", "X-Pass: 1\r\n", "body").body, "body");
  // 4 bytes would fit the limit of 16 and 1 << 30 would not. Both must get 401, which shows that
  // the head check comes before the size check.
  for (const std::size_t length : {std::size_t{4}, std::size_t{1} << 30}) {
    SCOPED_TRACE(length);
    RawClient client(srv.port());
    // Only the head is sent: the answer must not wait for the body.
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    auto r = parse_raw_responses(client.read_until_closed());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 401);
    EXPECT_EQ(r[0].body, "no pass for /echo");
    EXPECT_EQ(r[0].headers.find("vary"), std::string_view("origin"));
  }
  {
    RawClient client(srv.port());
    // The first request has no body, so nothing unread is left on the connection and the second
    // can follow its refusal. The second passes the check and reaches the handler.
    client.send(
        "GET /open HTTP/1.1\r\nHost: t\r\n\r\nGET /open HTTP/1.1\r\nHost: t\r\nX-Pass: 1\r\nConnection: "
        "close\r\n\r\n");
    auto r = parse_raw_responses(client.read_until_closed());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 401);
    EXPECT_EQ(r[1].body, "open");
  }
  // The one run is the first exchange, which carried X-Pass; the refused posts added none.
  EXPECT_EQ(handled, 1);
}

TEST(HttpServer, LayersSeeEveryAnswer) {
  ServerOptions options;
  // Answers OPTIONS for any path before a route is looked for, which is why "/anything" gets 200
  // without being registered.
  options.before_routing = [](const Request& req) -> std::optional<Response> {
    if (req.method == "OPTIONS") return Response::empty(200);
    return std::nullopt;
  };
  options.after_routing = [](const Request&, Response& res) { res.headers.add("vary", "origin"); };
  Router router = routing_table();
  // The return type is written out because a body that only throws would be deduced as void. The
  // exception must become a 500 that still passes the layer after routing.
  router.add("GET", "/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  RunningServer srv(std::move(router), options);
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"OPTIONS", "/anything", 200},
                                         {"GET", "/health", 200},
                                         {"GET", "/nope", 404},
                                         {"DELETE", "/health", 405},
                                         {"GET", "/api/skills/%2F", 400},
                                         {"GET", "/boom", 500}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawResponse r = raw_exchange(srv.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.find("vary"), std::string_view("origin"));
  }
}

// A handler that sets the framing headers itself must not break the connection. Its Content-Length
// and Connection are replaced by the server's, and a value with a line break is dropped as a whole
// field, so it can't add a header.
TEST(HttpServer, KeepsTheFramingOfAnswersItsOwn) {
  Router router;
  router.add("GET", "/h", [](Request&) {
    Response r = Response::text(200, "body");
    r.headers.add("Content-Length", "999");
    r.headers.add("Connection", "close");
    r.headers.add("X-Split", "a\r\nInjected: 1");
    r.headers.add("X-Fine", "ok");
    return r;
  });
  RunningServer srv(std::move(router));
  RawClient client(srv.port());
  // The first request does not ask to close. Had the handler's "Connection: close" been followed,
  // the second would go unanswered.
  client.send("GET /h HTTP/1.1\r\nHost: t\r\n\r\nGET /h HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto r = parse_raw_responses(client.read_until_closed());
  ASSERT_EQ(r.size(), 2u) << "the connection stayed open for the second request";
  // With the handler's length of 999 the parser would have taken the second answer into this body.
  EXPECT_EQ(r[0].body, "body");
  EXPECT_EQ(r[0].headers.find_all("content-length").size(), 1u);
  EXPECT_FALSE(r[0].headers.contains("injected"));
  EXPECT_FALSE(r[0].headers.contains("x-split"));
  EXPECT_EQ(r[0].headers.find("x-fine"), std::string_view("ok"));
}

TEST(HttpServer, WritesAnswersByteForByte) {
  Router router;
  router.add("GET", "/a", [](Request&) {
    Response r = Response::text(200, "body");
    // Blanks around a value are trimmed on the way out, while the name keeps its letter case.
    r.headers.add("X-Kept-Case", "  padded\t");
    return r;
  });
  // A status with no known reason phrase still gets a complete status line.
  router.add("GET", "/odd", [](Request&) { return Response::empty(299); });
  router.add("GET", "/events", [](Request&) {
    return Response::event_stream([](EventSender sender) {
      sender.send("0123456789abcdef0123456789abcdef!");
      sender.close();
    });
  });
  RunningServer srv(std::move(router));
  const std::string plain_head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nX-Kept-Case: padded\r\n";
  {
    RawClient client(srv.port());
    client.send(
        "GET /a HTTP/1.1\r\nHost: t\r\n\r\nHEAD /a HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /odd HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    // The HEAD answer repeats the GET head, length included, and stops at the blank line. Only the
    // last answer says "Connection: close", as only the last request asked for it.
    EXPECT_EQ(client.read_until_closed(), plain_head + "Content-Length: 4\r\n\r\nbody" + plain_head +
                                              "Content-Length: 4\r\n\r\n" +
                                              "HTTP/1.1 299 <unknown-status>\r\nConnection: close\r\n"
                                              "Content-Length: 0\r\n\r\n");
  }
  {
    RawClient client(srv.port());
    client.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
    // The request did not ask to close, yet a stream's answer says so and ends the connection. The
    // event is 33 bytes long, which is 21 in hexadecimal, the size written before the chunk.
    EXPECT_EQ(client.read_until_closed(),
              "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
              "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
              "21\r\n0123456789abcdef0123456789abcdef!\r\n0\r\n\r\n");
  }
}

// Fields that share a name are written together at the place of the first, each in its own
// spelling, so X-Other moves behind both cookies. The 204 also gets a length of 0.
TEST(HttpServer, KeepsRepeatedFieldsTogetherAndGivesEmptyAnswersTheirLength) {
  Router router;
  router.add("GET", "/cookies", [](Request&) {
    Response r = Response::empty(200);
    r.headers.add("Set-Cookie", "a=1");
    r.headers.add("X-Other", "b");
    r.headers.add("set-cookie", "c=3");
    return r;
  });
  router.add("GET", "/none", [](Request&) { return Response::empty(204); });
  RunningServer srv(std::move(router));
  RawClient client(srv.port());
  client.send(
      "GET /cookies HTTP/1.1\r\nHost: t\r\n\r\nGET /none HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read_until_closed(),
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: c=3\r\nX-Other: b\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpServer, CutsOffABodyThatStopsHalfWay) {
  ServerOptions options;
  options.idle_timeout = 300ms;
  std::atomic<bool> handled = false;
  Router router;
  router.add("POST", "/p", [&](Request&) {
    handled = true;
    return Response::text(200, "got it");
  });
  RunningServer srv(std::move(router), options);
  RawClient client(srv.port());
  // Only 4 of the 10 declared bytes are sent. Once the idle time has passed, the server closes
  // without an answer and without running the handler.
  client.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhalf");
  EXPECT_EQ(client.read_until_closed(), "");
  EXPECT_FALSE(handled.load());
}

// Refused are a repeated route, a second name for the parameter at the same place even under
// another method, a pattern without a leading '/', an empty parameter name and an unclosed brace.
TEST(HttpServer, RouterRefusesUnclearRegistrations) {
  Router router;
  router.add("GET", "/a/{id}", answer_with("a"));
  for (const auto& registration : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/a/{id}"}, {"PATCH", "/a/{job}"}, {"GET", "a"}, {"GET", "/b/{}"}, {"GET", "/b/{x"}}) {
    const auto& [method, pattern] = registration;
    SCOPED_TRACE(method + " " + pattern);
    testing::error_of([&] { router.add(registration.first, registration.second, answer_with("x")); });
  }
}

TEST(HttpServer, ServesTheProgramsOwnClient) {
  Router router;
  router.add("POST", "/json", [](Request& req) {
    return Response::json(200, {{"z", 1}, {"a", {{"y", true}, {"b", req.body}}}});
  });
  RunningServer srv(std::move(router));
  http::Client client;
  std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/json";
  for (int i = 0; i < 3; ++i) {  // pooled: the same connection is used again
    http::Response r = client.send({"POST", url, {{"Content-Type", "text/plain"}}, "hi"}, 10s);
    EXPECT_EQ(r.status, 200);
    // The JSON library keeps object keys sorted, so the answer is the same text whatever order the
    // handler wrote them in.
    EXPECT_EQ(r.body, R"({"a":{"b":"hi","y":true},"z":1})");
  }
}

TEST(HttpServer, ReportsTheChosenPortAndAddress) {
  Router router = routing_table();
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  Server server(std::move(router), options);
  // The port is already known before start, so the constructor has bound the socket by then.
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.local_address(), "127.0.0.1:" + std::to_string(server.port()));
  server.start();
  EXPECT_EQ(raw_exchange(server.port(), "GET", "/health").body, "health");
}

TEST(HttpServer, ASecondServerOnTheSamePortFailsToBind) {
  RunningServer first(routing_table());
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = first.port();
  // The second server is never started: its constructor must throw. The error has to carry the
  // system's number, so that callers can tell a port in use from other failures.
  Error e = testing::error_of([&] { Server second(routing_table(), options); });
  const auto* os = e.find<OsErrorMarker>();
  ASSERT_NE(os, nullptr) << e.full_text();
  EXPECT_EQ(os->errnum, EADDRINUSE);
  // The failed attempt must leave the first server answering.
  EXPECT_EQ(raw_exchange(first.port(), "GET", "/health").body, "health");
}

// Host names, an address with a port, the empty text and an unclosed bracket are refused, with the
// text given back in the message. An IPv6 address may stand in brackets.
TEST(HttpServer, TakesOnlyIpLiterals) {
  for (std::string address : {"localhost", "127.0.0.1:80", "", "[127.0.0.1"}) {
    ServerOptions options;
    options.address = address;
    Error e = testing::error_of([&] { Server s(Router{}, options); });
    EXPECT_EQ(std::string(e.what()), "invalid IP address: " + address);
  }
  ServerOptions v6;
  v6.address = "[::1]";
  try {
    Server s(Router{}, v6);
    EXPECT_EQ(s.local_address(), "[::1]:" + std::to_string(s.port()));
  } catch (const Error& e) {
    // Only a failure from the operating system is passed over; a complaint about the address
    // itself is thrown on and fails the test.
    if (!e.find<OsErrorMarker>()) throw;  // a machine without IPv6 loopback
  }
}

/// What one event stream's producer saw.
struct StreamProbe {
  std::promise<EventSender> started;
  std::promise<void> closed;
};

TEST(HttpServer, StreamsEventsPushedFromAnotherThread) {
  auto probe = std::make_shared<StreamProbe>();
  Router router;
  router.add("GET", "/events", [probe](Request&) {
    return Response::event_stream([probe](EventSender sender) {
      // Registered before anything is sent, so that no early close can be missed.
      sender.on_close([probe] { probe->closed.set_value(); });
      sender.send_event({"run_event", "1", "first"});
      // A wait on a timer of the server, then a push from elsewhere.
      sender.after(5ms, [probe, sender] { probe->started.set_value(sender); });
    });
  });
  RunningServer srv(std::move(router));
  RawClient client(srv.port());
  client.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  // Waits until the timer has fired. "first" was sent before the timer was set, so it must come
  // ahead of the producer's events.
  EventSender sender = probe->started.get_future().get();
  std::thread producer([sender] {
    sender.send_event({std::nullopt, std::nullopt, "second\nline"});
    sender.send_event({"done", std::nullopt, "[DONE]"});
    sender.close();
    // Sending after the close is refused and says so, and the body checked below must not contain
    // "late".
    EXPECT_FALSE(sender.send("late"));
  });
  // Once the producer is done the whole stream has been handed over, so the client needs only to
  // read to the end.
  producer.join();
  auto r = parse_raw_responses(client.read_until_closed());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].headers.find("content-type"), std::string_view("text/event-stream"));
  EXPECT_EQ(r[0].headers.find("cache-control"), std::string_view("no-cache"));
  EXPECT_EQ(r[0].headers.find("connection"), std::string_view("close"));
  EXPECT_EQ(
      r[0].body,
      "event: run_event\nid: 1\ndata: first\n\ndata: second\ndata: line\n\nevent: done\ndata: [DONE]\n\n");
  // Checked on the raw bytes, because the parser also accepts a chunked body whose end is missing.
  EXPECT_TRUE(client.received().ends_with("\r\n0\r\n\r\n")) << "the body ends with its last chunk";
  EXPECT_EQ(probe->closed.get_future().wait_for(std::chrono::milliseconds(kNetworkGuardMs)),
            std::future_status::ready);
  // The test's copy of the sender must see the close made through the producer's copy.
  EXPECT_FALSE(sender.is_open());
}

TEST(HttpServer, TellsTheProducerWhenTheClientGoesAway) {
  auto probe = std::make_shared<StreamProbe>();
  Router router;
  router.add("GET", "/events", [probe](Request&) {
    return Response::event_stream([probe](EventSender sender) {
      sender.on_close([probe] { probe->closed.set_value(); });
      probe->started.set_value(sender);
    });
  });
  RunningServer srv(std::move(router));
  auto client = std::make_unique<RawClient>(srv.port());
  client->send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  EventSender sender = probe->started.get_future().get();
  std::atomic<int> sent = 0;
  std::thread producer([&] {
    // Stops only because the server says the stream is gone.
    while (sender.send_event({"tick", std::nullopt, std::to_string(sent.load())})) {
      ++sent;
      // A short pause keeps the ticks from piling up while the client is leaving.
      std::this_thread::sleep_for(1ms);
    }
  });
  // The events count from 0, so seeing "2" means that three were sent. That proves the stream was
  // running before the client goes.
  ASSERT_TRUE(client->read_until("data: 2\n"));
  // Destroying the client closes its socket, and no other notice is given. The server has to find
  // out by itself, call the producer back and make its next send return false.
  client.reset();
  auto closed = probe->closed.get_future();
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(kNetworkGuardMs)), std::future_status::ready);
  // The counter is final only after the join. The three ticks seen by the client are the least it
  // can be.
  producer.join();
  EXPECT_FALSE(sender.is_open());
  EXPECT_GE(sent.load(), 3);
}

// The GET handler runs and its headers are sent, but the stream's callback must not be called: it
// would produce events for an answer that has no body.
TEST(HttpServer, AHeadRequestDoesNotStartAStream) {
  std::atomic<bool> started = false;
  Router router;
  router.add("GET", "/events",
             [&](Request&) { return Response::event_stream([&](EventSender) { started = true; }); });
  RunningServer srv(std::move(router));
  RawResponse r = raw_exchange(srv.port(), "HEAD", "/events");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.find("content-type"), std::string_view("text/event-stream"));
  EXPECT_FALSE(started.load());
}

TEST(HttpServer, ABlockedHandlerAndOpenStreamsLeaveOtherRequestsServed) {
  constexpr int kStreams = 32;
  constexpr int kProbes = 20;
  std::atomic<int> streams_started = 0;
  std::promise<void> handler_entered;
  std::promise<void> release_handler;
  // A shared future lets the handler wait without using it up; the release below then wakes the
  // handler.
  auto released = release_handler.get_future().share();
  Router router = routing_table();
  router.add("GET", "/slow", [&](Request&) {
    // Tells the test that a server thread is now taken. A second request to this route would throw
    // here, as a promise is set only once.
    handler_entered.set_value();
    released.wait();
    return Response::text(200, "slow done");
  });
  // Streams that wait without end: only the server's stop closes them.
  router.add("GET", "/events", [&](Request&) {
    return Response::event_stream([&](EventSender sender) {
      ++streams_started;
      sender.send_event({"open", std::nullopt, "waiting"});
    });
  });
  RunningServer srv(std::move(router));  // two threads

  RawClient slow(srv.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // Without this wait the streams could be opened while both threads were still free, and the test
  // would prove less.
  handler_entered.get_future().wait();
  std::vector<std::unique_ptr<RawClient>> streams;
  // 32 streams against the one free thread: if an open stream held a thread, the second could
  // never start.
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<RawClient>(srv.port()));
    streams.back()->send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  // Each stream must have sent its event before the probes begin, so that all of them are open
  // meanwhile.
  for (auto& stream : streams) ASSERT_TRUE(stream->read_until("data: waiting\n\n"));
  EXPECT_EQ(streams_started.load(), kStreams);

  // The one thread left answers requests on several connections, kept
  // alive and new, while the handler and the streams stay where they are.
  RawClient kept(srv.port());
  for (int i = 0; i < kProbes; ++i) {
    // A different id in each round gives a marker that earlier answers do not hold, so every wait
    // is for a new answer.
    const std::string id = "k" + std::to_string(i);
    kept.send("GET /api/skills/" + id + " HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(kept.read_until("skill|id=" + id));
    EXPECT_EQ(raw_exchange(srv.port(), "GET", "/health").body, "health");
  }
  // All 20 answers came over the one kept-alive connection.
  EXPECT_EQ(parse_raw_responses(kept.received()).size(), static_cast<std::size_t>(kProbes));
  // Lets the blocked handler finish. Its client then gets the answer although it waited through
  // everything above.
  release_handler.set_value();
  auto slow_answer = parse_raw_responses(slow.read_until("slow done") ? slow.received() : "");
  ASSERT_EQ(slow_answer.size(), 1u);
  EXPECT_EQ(slow_answer[0].body, "slow done");
}

TEST(HttpServer, RunsHandlersSideBySide) {
  // Each handler waits until both have begun: handlers taken one at a time
  // would never get there.
  std::mutex mutex;
  std::condition_variable both_in;
  int inside = 0;
  Router router;
  router.add("GET", "/meet", [&](Request&) {
    std::unique_lock lock(mutex);
    ++inside;
    both_in.notify_all();
    // Waiting releases the lock, which lets the second handler in. With a time limit, handlers run
    // in turn answer "alone" and fail the comparison below instead of hanging.
    const bool met =
        both_in.wait_for(lock, std::chrono::milliseconds(kNetworkGuardMs), [&] { return inside >= 2; });
    return Response::text(200, met ? "met" : "alone");
  });
  RunningServer srv(std::move(router));  // two threads
  // Sized before the threads start, so each writes its own element and the vector never moves
  // them.
  std::vector<std::string> bodies(2);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([&, i] { bodies[i] = raw_exchange(srv.port(), "GET", "/meet").body; });
  }
  // The join comes before the comparison, so the answers are complete and no thread is still
  // writing.
  for (auto& client : clients) client.join();
  EXPECT_EQ(bodies, (std::vector<std::string>{"met", "met"}));
}

// Stops a server with three kinds of connection open: one idle, one whose handler is still at work
// and one streaming. Each has to end in its own way, without losing the answer under way.
TEST(HttpServer, StopsWithConnectionsOpen) {
  auto probe = std::make_shared<StreamProbe>();
  std::promise<void> handler_entered;
  std::promise<void> release_handler;
  auto released = release_handler.get_future().share();
  Router router = routing_table();
  router.add("GET", "/slow", [&](Request&) {
    handler_entered.set_value();
    released.wait();
    return Response::text(200, "slow done");
  });
  router.add("GET", "/events", [probe](Request&) {
    return Response::event_stream([probe](EventSender sender) {
      sender.on_close([probe] { probe->closed.set_value(); });
      probe->started.set_value(sender);
    });
  });
  ServerOptions options;
  options.threads = 3;
  RunningServer srv(std::move(router), options);
  const std::uint16_t port = srv.port();

  RawClient idle(srv.port());  // served once, then waiting on keep-alive
  idle.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  // The idle client must have its answer before the stop; otherwise it would be a request in
  // progress rather than a waiting connection.
  ASSERT_TRUE(idle.read_until("health"));
  RawClient slow(srv.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // Makes sure that the slow request is inside its handler when the stop begins.
  handler_entered.get_future().wait();
  RawClient streaming(srv.port());
  streaming.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  EventSender sender = probe->started.get_future().get();

  // Runs on a thread of its own so that this one can watch the stream end and then release the
  // slow handler while the stop is in progress.
  std::thread stopper([&] { srv.server->stop(); });
  // The stream ends and its producer hears of it while the slow request is
  // still being handled.
  EXPECT_EQ(probe->closed.get_future().wait_for(std::chrono::milliseconds(kNetworkGuardMs)),
            std::future_status::ready);
  // A producer that goes on after the stop is told that its stream is gone.
  EXPECT_FALSE(sender.send("after stop"));
  release_handler.set_value();
  // From here on the server has stopped, and the checks below look at what each client was left
  // with.
  stopper.join();

  // The idle connection was closed with nothing more sent than its one earlier answer.
  EXPECT_EQ(parse_raw_responses(idle.read_until_closed()).size(), 1u);
  // The request that was being handled still gets its whole answer.
  auto slow_answer = parse_raw_responses(slow.read_until_closed());
  ASSERT_EQ(slow_answer.size(), 1u);
  EXPECT_EQ(slow_answer[0].body, "slow done");
  // A stream ended by the stop still gets its last chunk, so the client can tell a finished body
  // from a cut one.
  EXPECT_TRUE(streaming.read_until_closed().ends_with("\r\n0\r\n\r\n"));

  // Nothing listens any more.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A plain socket is used because the connection has to fail here, and RawClient would record
  // that as a test failure.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  srv.server->stop();  // a second stop is harmless
  // Waiting on a server that has already stopped must return.
  srv.server->wait();
}

TEST(HttpServer, CutsOffAClientThatTricklesItsRequestHead) {
  ServerOptions options;
  // Limits the time for the whole head, not the gap between bytes, so sending slowly but steadily
  // does not extend it.
  options.head_timeout = 300ms;
  RunningServer srv(routing_table(), options);

  // One byte at a time, each well inside the idle time: the head would take
  // some four seconds to arrive whole.
  const std::string head = "GET /health HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(150, 'a') + "\r\n\r\n";
  RawClient trickle(srv.port());
  std::size_t sent = 0;
  bool cut_off = false;
  while (sent < head.size() && !cut_off) {
    // After the server has closed, a send may fail before the close is noticed by reading. Either
    // way the loop ends with bytes left over.
    if (!trickle.try_send(head.substr(sent, 1))) break;
    ++sent;
    // The head is 192 bytes, so at 20 ms each it would take about 3.8 seconds. The limit of 300 ms
    // should strike after some 15 bytes.
    std::this_thread::sleep_for(20ms);
    cut_off = trickle.closed_by_server();
  }
  EXPECT_TRUE(cut_off || sent < head.size()) << "the whole head went through";
  EXPECT_LT(sent, head.size());
  // The server closes without writing an answer, since no whole request ever arrived.
  EXPECT_EQ(trickle.received(), "");

  // A client that connects and says nothing is let go too.
  RawClient silent(srv.port());
  EXPECT_EQ(silent.read_until_closed(), "");

  // Between requests a kept-alive connection waits the idle time, not the
  // head's: the next request, begun later than that, is still answered.
  RawClient kept(srv.port());
  kept.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(kept.read_until("health"));
  // Twice the head limit. Were that limit counted from the end of the last answer, the connection
  // would be gone by now.
  std::this_thread::sleep_for(600ms);
  kept.send("GET /api/jobs/3 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto answers = parse_raw_responses(kept.read_until_closed());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].body, "job|id=3");
}

TEST(HttpServer, ClosesConnectionsBeyondItsCapAtOnce) {
  {
    // By default three quarters of the open-file limit.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    Server server(routing_table(), ServerOptions{});
    if (limit.rlim_cur != RLIM_INFINITY) {
      // With a limit of 1024 open files this is 1024 - 256 = 768. The quarter is rounded down
      // before it is taken off, so the same form must be used here.
      EXPECT_EQ(server.max_connections(), limit.rlim_cur - limit.rlim_cur / 4);
    }
  }
  ServerOptions options;
  options.max_connections = 3;
  RunningServer srv(routing_table(), options);
  EXPECT_EQ(srv.server->max_connections(), 3u);

  // Three clients, each served once and then idle on its connection.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(srv.port()));
    idle.back()->send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    // Waiting for each answer makes sure that the server has counted this connection before the
    // next one is opened.
    ASSERT_TRUE(idle.back()->read_until("health"));
  }
  // The fourth is closed at once, unanswered.
  RawClient beyond(srv.port());
  // The server may have closed before these bytes go out, which is the expected result, so the
  // send must not fail the test.
  beyond.try_send("GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(beyond.read_until_closed(), "");

  // Once the idle ones have gone, the server answers again.
  idle.clear();
  std::string body;
  // Tries again for that reason, pausing 10 ms after each failure and giving up after 200 tries. A
  // refused connection gives no answer, so `body` stays empty until one gets through.
  for (int attempt = 0; attempt < 200 && body != "health"; ++attempt) {
    RawClient next(srv.port());
    next.send("GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto answers = parse_raw_responses(next.read_until_closed());
    if (answers.size() == 1) body = answers[0].body;
    if (body != "health") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(body, "health");
}

}  // namespace
}  // namespace kelvane::http_server
