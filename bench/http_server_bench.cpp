// Requests per second of the daemon's HTTP server on a trivial route, over
// keep-alive connections on the loopback: the framework's own cost per
// request (parse, route, answer), with no handler work. One client
// connection per benchmark thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "http_server/server.hpp"

namespace {

using kelvane::http_server::Request;
using kelvane::http_server::Response;

// Client threads share one in-process server, while each drives its own socket through
// run_keep_alive and round_trip. The first caller adds the routes and starts the server inside
// call_once; the others block there until start() has returned, so port() is read only after that.
// Setup and connecting come before the benchmark loop and stay out of the timing.
kelvane::http_server::Server& bench_server() {
  static std::once_flag once;
  static std::unique_ptr<kelvane::http_server::Server> server;
  std::call_once(once, [] {
    kelvane::http_server::Router router;
    router.add("GET", "/health",
               [](Request&) { return Response::text(200, "{\"status\":\"ok\"}", "application/json"); });
    router.add("GET", "/api/runs/{id}",
               [](Request& req) { return Response::text(200, std::string(req.path_param("id"))); });
    kelvane::http_server::ServerOptions options;
    options.threads = 4;
    server = std::make_unique<kelvane::http_server::Server>(std::move(router), options);
    server->start();
  });
  return *server;
}

/// Sends one request and reads its answer whole (by its Content-Length).
bool round_trip(int fd, const std::string& request, std::string& buf) {
  // A short send counts as failure, since the rest is not retried. MSG_NOSIGNAL turns a write to a
  // closed connection into an error return instead of a SIGPIPE that would end the process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  buf.clear();
  std::size_t need = std::string::npos;
  char piece[4096];
  while (need == std::string::npos || buf.size() < need) {
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return false;
    buf.append(piece, static_cast<std::size_t>(n));
    std::size_t end = buf.find("\r\n\r\n");
    std::size_t len = buf.find("Content-Length: ");
    if (need == std::string::npos && end != std::string::npos && len != std::string::npos) {
      // Worked out only once the blank line has arrived, so the digits of the length are not cut
      // off between two reads; stoul stops at the CR after them. With the blank line at offset 100
      // and a 15-byte body, need is 100 + 4 + 15 = 119.
      need = end + 4 + std::stoul(buf.substr(len + 16));
    }
  }
  return true;
}

void run_keep_alive(benchmark::State& state, const std::string& target) {
  auto& server = bench_server();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer xq_0123456789\r\n\r\n";
  std::string buf;
  for (auto _ : state) {
    if (!round_trip(fd, request, buf)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_HttpServerTrivialRoute(benchmark::State& state) { run_keep_alive(state, "/health"); }
// Runs with 1, 2, 4 and 8 clients, the last being twice the 4 set in options.threads. Wall time is
// the base because a client spends much of its time blocked in recv.
BENCHMARK(BM_HttpServerTrivialRoute)->ThreadRange(1, 8)->UseRealTime();

void BM_HttpServerParamRoute(benchmark::State& state) {
  run_keep_alive(state, "/api/runs/0123456789abcdef0123456789abcdef");
}
BENCHMARK(BM_HttpServerParamRoute)->UseRealTime();

}  // namespace
