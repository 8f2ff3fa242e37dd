// Plain http:// exchanges with servers whose exact bytes are scripted: the
// framings and early closes libcurl reads, the request it writes, its reuse
// of connections, its connect time-out, and the proxy variables it honours.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.hpp"
#include "support/errors.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in.hpp"

namespace kelvane::http {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::StandIn;

// A server on 127.0.0.1 that answers every connection with scripted bytes:
// it reads a request head (and a Content-Length body), records it, and
// writes the next answer; an answer may keep the connection open for the
// next request or close it.
class RawServer {
 public:
  // The bytes go out exactly as given. Empty bytes with close_after set make the server take a
  // request and close without a word.
  struct Answer {
    std::string bytes;
    bool close_after = true;
  };

  explicit RawServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so the system picks a free one; getsockname then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve uses the listening socket from its first step.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~RawServer() {
    // The thread must have ended before the socket is closed, as it may still be polling it.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, since the server thread may add a head at the same moment.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  int connections() const { return connections_; }
  /// Connections this server has closed.
  int closed() const { return closed_; }

 private:
  // Polls in slices of 20 ms, so a stop request is noticed soon even when nothing arrives. A
  // hang-up also counts as readable; the recv that follows then returns 0, and the caller ends the
  // connection.
  static bool readable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve(const std::stop_token& stop) {
    // Counts across connections: the answers are used up in order, whichever connection asks.
    // Connections are served one after another, so a second one waits until the first is closed.
    std::size_t next = 0;
    while (readable(fd_, stop)) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      ++connections_;
      std::string in;
      bool open = true;
      // Once the script is used up, a kept connection is closed, and a new one is closed without
      // being read.
      while (open && next < answers_.size()) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          char buf[4096];
          if (!readable(conn, stop)) break;
          ssize_t got = ::recv(conn, buf, sizeof buf, 0);
          if (got <= 0) break;
          in.append(buf, static_cast<std::size_t>(got));
        }
        if (end == std::string::npos) break;
        std::string head = in.substr(0, end);
        // Takes off the head and the four bytes of its blank line; what remains is the start of
        // the body.
        in.erase(0, end + 4);
        {
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
        }
        std::size_t length = 0;
        // Finds only this exact spelling, the one libcurl writes. The name with its colon and
        // space has 16 characters, so for "Content-Length: 2" the number is read from the 2 on.
        // Without the field the body counts as empty.
        if (std::size_t at = head.find("Content-Length: "); at != std::string::npos)
          length = std::stoul(head.substr(at + 16));
        while (in.size() < length && readable(conn, stop)) {
          char buf[4096];
          ssize_t got = ::recv(conn, buf, sizeof buf, 0);
          if (got <= 0) break;
          in.append(buf, static_cast<std::size_t>(got));
        }
        // Anything past the body stays in the buffer as the start of the next request on this
        // connection.
        in.erase(0, std::min(length, in.size()));
        const Answer& answer = answers_[next++];
        ::send(conn, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
        open = !answer.close_after;
      }
      ::close(conn);
      // Raised after the close, so a test that sees the new count knows the connection is already
      // closed on this side.
      ++closed_;
    }
  }

  std::vector<Answer> answers_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::jthread thread_;
};

TEST(PlainHttp, BodiesOfEveryFramingArriveWhole) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
  };
  // Chunk sizes are hexadecimal: 10 announces the 16 bytes from 0 to f, which with the three of
  // abc make a body of 19. The extension and the trailer must not show up in it.
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;x=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\n",
       "abc0123456789abcdef"},
      {"until the server closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", "to the end"},
      {"an interim answer first",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\nX-Final: yes\r\n\r\nok",
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({{c.answer}});
    Response r = Client().send({"GET", server.url("/b"), {}, ""}, 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.headers.contains("link"));  // the interim head is not the answer's
  }
}

TEST(PlainHttp, ServerClosingEarlyFailsWithCurlsCode) {
  struct Case {
    const char* name;
    std::string answer;
    int code;
    std::string text;
  };
  // The sized answer promises 10 bytes and sends 5, which gives the 5 in its message. The chunked
  // answer lacks the closing chunk of size zero, so its end is never announced although the chunk
  // itself is whole.
  const Case cases[] = {
      {"nothing at all", "", CURLE_GOT_NOTHING, "Empty reply from server"},
      {"inside a sized body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", CURLE_PARTIAL_FILE,
       "transfer closed with 5 bytes remaining to read"},
      {"inside a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       CURLE_PARTIAL_FILE, "transfer closed with outstanding read data remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({{c.answer}});
    Client http;
    Error e = testing::error_of([&] { http.send({"GET", server.url(), {}, ""}, 5s); });
    const auto* transport = e.find<TransportError>();
    ASSERT_NE(transport, nullptr) << e.full_text();
    EXPECT_EQ(transport->curl_code, c.code);
    EXPECT_NE(e.full_text().find(c.text), std::string::npos) << e.full_text();
  }
}

TEST(PlainHttp, RequestIsSentAsLibcurlSendsIt) {
  // The first answer leaves the connection open, so the server reads the second request from it;
  // the last one closes it.
  RawServer server({{"HTTP/1.1 204 No Content\r\n\r\n", false}, {"HTTP/1.1 204 No Content\r\n\r\n"}});
  Client http;
  http.send({"DELETE", server.url("/v1/x?y=1#frag"), {{"X-Empty", ""}, {"X-Key", "k"}}, ""}, 5s);
  http.send({"PUT", server.url("/p"), {}, ""}, 5s);
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
  // The whole head is compared, so an extra or reordered field fails too. The fragment is not
  // sent, and a field with an empty value is still written, with nothing after its colon.
  EXPECT_EQ(heads[0], "DELETE /v1/x?y=1 HTTP/1.1\r\n" + host + "\r\nAccept: */*\r\nX-Empty:\r\nX-Key: k");
  // A PUT without a body states a length of zero, while the DELETE above states none.
  EXPECT_EQ(heads[1], "PUT /p HTTP/1.1\r\n" + host + "\r\nAccept: */*\r\nContent-Length: 0");
}

TEST(PlainHttp, KeptConnectionsAreReusedAndAbandonedOnesAreNot) {
  StandIn svc;
  svc.on("GET", "/a").text(200, "a");
  svc.on("GET", "/s").sse({"data: 1\n\n", testing::pause(50ms), "data: 2\n\n"});
  Client http;
  auto get = [&](const char* path) { return Request{"GET", svc.base_url() + path, {}, ""}; };
  http.send(get("/a"));
  http.open(get("/s"), 5s).read_to_end(5s);  // read to its end: kept
  http.send(get("/a"));
  {
    ResponseStream dropped = http.open(get("/s"), 5s);  // dropped unread: closed
  }
  http.send(get("/a"));
  auto recorded = svc.requests();
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded[1].remote_port, recorded[0].remote_port);
  EXPECT_EQ(recorded[2].remote_port, recorded[0].remote_port);
  EXPECT_EQ(recorded[3].remote_port, recorded[0].remote_port);
  // The unread rest of the dropped stream would stand in the way of the next answer, so that
  // connection cannot be used again and the next request has a new port.
  EXPECT_NE(recorded[4].remote_port, recorded[3].remote_port);
}

TEST(PlainHttp, KeptConnectionClosedByTheServerIsReplacedUnnoticed) {
  // The first answer keeps the connection, then the server closes it.
  RawServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1", true},
                    {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2", true}});
  Client http;
  EXPECT_EQ(http.send({"GET", server.url(), {}, ""}, 5s).body, "1");
  // Waits until the server has really closed, so that the second request meets a dead connection
  // each time rather than racing with the close.
  ASSERT_TRUE(testing::eventually([&] { return server.closed() == 1; }));
  EXPECT_EQ(http.send({"POST", server.url(), {}, "{}"}, 5s).body, "2");
  EXPECT_EQ(server.connections(), 2);
}

TEST(PlainHttp, OneClientServesSeveralThreadsAtOnce) {
  StandIn svc;
  svc.on("GET", "/n").text(200, "n");
  Client shared;
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread has its own copy, which shares the connections of the original. The lambda is
      // not mutable, so the copy is const and send must work on a const Client.
      threads.emplace_back([&, copy = shared] {
        for (int i = 0; i < 20; ++i) {
          if (copy.send({"GET", svc.base_url() + "/n", {}, ""}, 5s).body == "n") ++answered;
        }
      });
    }
  }
  // The threads were joined at the end of the block, so the count is final: 4 threads with 20
  // requests each.
  EXPECT_EQ(answered, 80);
}

// A name other than localhost that /etc/hosts gives 127.0.0.1, if any.
std::optional<std::string> loopback_host_name() {
  std::ifstream hosts("/etc/hosts");
  std::string address;
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream fields(line);
    if (!(fields >> address) || address != "127.0.0.1") continue;
    for (std::string name; fields >> name;) {
      if (name.starts_with('#')) break;
      if (name != "localhost") return name;
    }
  }
  return std::nullopt;
}

TEST(PlainHttp, HostNamesAreLookedUp) {
  std::optional<std::string> name = loopback_host_name();
  // Not every machine has such a name, and without one there is nothing to look up.
  if (!name) GTEST_SKIP() << "no name for 127.0.0.1 in /etc/hosts";
  StandIn svc;
  svc.on("GET", "/a").text(200, "a");
  Response r =
      Client().send({"GET", "http://" + *name + ":" + std::to_string(svc.port()) + "/a", {}, ""}, 5s);
  EXPECT_EQ(r.body, "a");
}

TEST(PlainHttp, RequestOnAKeptConnectionThatDiesUnansweredIsSentAgain) {
  // The server takes the second request on the kept connection and closes
  // it without a word; the request goes again on a new connection.
  RawServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1", false},
                    {"", true},
                    {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2", true}});
  Client http;
  EXPECT_EQ(http.send({"GET", server.url(), {}, ""}, 5s).body, "1");
  EXPECT_EQ(http.send({"GET", server.url(), {}, ""}, 5s).body, "2");
  EXPECT_EQ(server.connections(), 2);
  // The first request, the second one that got no answer, and its repeat on the new connection.
  EXPECT_EQ(server.heads().size(), 3u);
}

// A listener that never accepts, its queue already full: a connection to it
// stays unanswered.
struct Unanswered {
  Unanswered() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // The connects do not block, and their results are not looked at: they are only there to take
    // up the queue. The sockets must stay open as long as the test runs, since closing them could
    // make room.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(c);
    }
    // Gives the connects time to settle in the queue before the client tries its own.
    std::this_thread::sleep_for(50ms);
  }
  ~Unanswered() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
};

TEST(PlainHttp, ConnectingEndsAtItsTimeOutOrTheStopToken) {
  Unanswered server;
  // The 300 ms limit connecting alone; the request below is given no wait of its own.
  Client http(ClientOptions{std::chrono::milliseconds(300)});
  auto started = Clock::now();
  Error e = testing::error_of([&] { http.send({"GET", server.url(), {}, ""}); });
  ASSERT_NE(e.find<TransportError>(), nullptr) << e.full_text();
  EXPECT_EQ(e.find<TransportError>()->curl_code, CURLE_OPERATION_TIMEDOUT) << e.full_text();
  const std::string text = e.full_text();
  // libcurl words the same time-out in one of two ways, depending on whether
  // its connect filter or its multi timer sees the deadline first.
  const bool full_words =
      text.find("Failed to connect to 127.0.0.1 port " + std::to_string(server.port)) != std::string::npos &&
      text.find("Timeout was reached") != std::string::npos;
  EXPECT_TRUE(full_words || text.find("Connection timeout after") != std::string::npos) << text;
  EXPECT_LT(Clock::now() - started, 3s);

  // This client has the default connect time-out and no wait limit, so the error must name the
  // stop, which comes after 150 ms, as its cause.
  Client patient;
  std::stop_source source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(150ms);
    source.request_stop();
  });
  started = Clock::now();
  e = testing::error_of([&] { patient.send({"GET", server.url(), {}, ""}, kNoLimit, source.get_token()); });
  EXPECT_NE(e.find<CancelledError>(), nullptr) << e.full_text();
  EXPECT_LT(Clock::now() - started, 3s);
}

TEST(PlainHttp, ProxyVariableSendsTheRequestThroughTheProxy) {
  RawServer proxy({{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy"}});
  StandIn svc;
  svc.on("GET", "/direct").text(200, "direct");
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  Client client;
  std::string target = svc.base_url() + "/direct";
  EXPECT_EQ(client.send({"GET", target, {}, ""}, 5s).body, "via proxy");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  // A proxy is asked with the whole URL in the request line, where a server gets only the path.
  EXPECT_TRUE(heads[0].starts_with("GET " + target + " HTTP/1.1\r\n")) << heads[0];
  EXPECT_EQ(svc.requests().size(), 0u);

  // A host no_proxy names goes straight to the service.
  for (const char* list : {"127.0.0.1", "example.com, 127.0.0.1", "*"}) {
    SCOPED_TRACE(list);
    // The client is the one made before the variable was set, so the variables count at the time
    // of each request, not when the client is made.
    ScopedEnv named("no_proxy", list);
    EXPECT_EQ(client.send({"GET", target, {}, ""}, 5s).body, "direct");
  }
  // Still the one request from before the loop: none of the three lists let another reach the
  // proxy.
  EXPECT_EQ(proxy.heads().size(), 1u);
}

}  // namespace
}  // namespace kelvane::http
