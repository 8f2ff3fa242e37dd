#pragma once
// The HTTP/1.1 server: one listening socket on an IP literal, a small fixed
// pool of threads, keep-alive connections, and event streams that hold no
// thread while they wait. Handlers run on the pool's threads and may block.
//
// Idle clients cannot exhaust the process's descriptors: request heads
// must arrive within `head_timeout`, and connections beyond
// `max_connections` are closed as soon as they are accepted.
//
// A request's body is read as its "content-length" or its chunked coding
// says; one whose "transfer-encoding" is anything but "chunked" alone is
// answered 400 and the connection closed: its body cannot be told from the
// next request.
//
// The listening socket sets SO_REUSEADDR and never SO_REUSEPORT, so a second
// server on a port already served fails to bind. `stop` closes the listening
// socket, closes connections waiting for a request, lets requests in
// progress finish (their connection then closes), ends event streams (their
// senders see it), and after `stop_grace` cuts whatever is left before
// joining the threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http_server/request.hpp"
#include "http_server/response.hpp"
#include "http_server/router.hpp"

namespace kelvane::http_server {

struct ServerOptions {
  /// An IPv4 or IPv6 literal ("127.0.0.1", "::1" or "[::1]"); no name lookup.
  std::string address = "127.0.0.1";
  /// 0 lets the system choose; `Server::port` tells which.
  std::uint16_t port = 0;
  std::size_t threads = 4;
  /// A larger body is answered 413 (and the connection closed) without
  /// reading it: at once when its length is declared, else when it passes.
  std::size_t max_body_bytes = 32u << 20;
  /// A larger request head is answered 431.
  std::size_t max_header_bytes = 64u << 10;
  /// How long a connection may wait for the next request or a piece of one,
  /// and how long writing an answer may take.
  std::chrono::milliseconds idle_timeout{60'000};
  /// How long a request head may take to arrive whole, counted from the
  /// connection's start for its first request and from the first byte of
  /// each later one; a client that trickles its head is cut off after it.
  std::chrono::milliseconds head_timeout{10'000};
  /// Connections served at once; one accepted beyond it is closed at once.
  /// 0: three quarters of the process's open-file limit, as it stands when
  /// the server is made, so that the rest of the process keeps descriptors
  /// however many clients connect.
  std::size_t max_connections = 0;
  /// How long `stop` lets requests in progress finish.
  std::chrono::milliseconds stop_grace{5'000};
  /// Sees every request's head (method, target, headers; no body yet) as
  /// soon as it has arrived, before anything of its body is read or
  /// parsed, and before a body that is too large is refused; an answer it
  /// gives is sent instead of reading and routing, its body is never read
  /// (the connection closes after an answer to a request that has one), so
  /// a client it refuses costs nothing for what it sends.
  std::function<std::optional<Response>(const Request&)> before_body;
  /// Sees every request before the router; an answer it gives is sent
  /// instead of routing (a CORS preflight, for one).
  std::function<std::optional<Response>(const Request&)> before_routing;
  /// Sees every answer to a request whose head was read (the router's own
  /// 404, 405 and 400, a 413 and a stream's head included) before it is sent.
  std::function<void(const Request&, Response&)> after_routing;
};

class Server {
 public:
  /// Binds and listens at once; serving begins with `start`. Throws an
  /// `Error` for an address that is not an IP literal and, carrying an
  /// `OsErrorMarker` (EADDRINUSE for a port in use), when the socket cannot
  /// be bound or listened on.
  Server(Router router, ServerOptions options);
  /// Stops (as `stop`) when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The bound port (the chosen one when 0 was asked for).
  std::uint16_t port() const;
  /// The bound address and port: "127.0.0.1:8080", "[::1]:8080".
  std::string local_address() const;
  /// The most connections served at once (`max_connections` resolved).
  std::size_t max_connections() const;

  /// Starts the threads. Connections that arrived since the bind are served.
  void start();
  /// Stops serving and joins the threads; safe to call from any thread and
  /// more than once. Called from a handler or a stream callback it only
  /// begins the stop (that thread is one of those to join).
  void stop();
  /// Blocks until `stop` has finished.
  void wait();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvane::http_server
