#pragma once
// The program's HTTP client. One `Client` holds a pool of connections shared
// by all its copies; each request either returns its whole answer (`send`) or
// hands the response head over and then lets the caller read the body piece
// by piece (`open` + `ResponseStream::next_piece`).
//
// Every request goes through libcurl, loaded when the first request needs
// it, or earlier on a thread of its own by a `CurlPreload` (which a command
// that will talk to a service starts at once, so that the load overlaps the
// rest of its start). A TransportError carries libcurl's code for the
// failure.
//
// Time limits: connecting has 10 seconds; nothing else is limited unless the
// caller asks, per wait: the wait for the response head (`head_wait`, counted
// from sending, redirects included) and each wait for the next body piece.
// Every wait ends promptly when its `std::stop_token` is triggered.
//
// Failures are `kelvane::Error`s carrying one of three markers:
//   TimeoutError   a wait limit passed (which wait: `phase`);
//   CancelledError the stop token was triggered;
//   TransportError the transfer failed (connect, TLS, protocol, read); the
//                  message is libcurl's own text, or one like it.
// Redirects are followed only to the same scheme, host and port, so headers
// such as an API key never reach another origin; any other 3xx comes back as
// the answer. Header values are never logged.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "error/error.hpp"
#include "http/headers.hpp"

namespace kelvane::http {

using Clock = std::chrono::steady_clock;

/// The longest one wait may take; nothing means no limit. Huge values are
/// safe: deadlines saturate instead of overflowing.
using WaitLimit = std::optional<Clock::duration>;
inline constexpr WaitLimit kNoLimit = std::nullopt;

enum class WaitPhase { ResponseHead, BodyPiece };

/// A wait limit passed before the awaited part of the answer arrived.
struct TimeoutError : ErrorMarker {
  TimeoutError(WaitPhase p, Clock::duration l) : phase(p), limit(l) {}
  WaitPhase phase;
  Clock::duration limit;
};

/// The caller's stop token ended the wait.
struct CancelledError : ErrorMarker {};

/// The transfer failed; `curl_code` is the CURLcode libcurl gives for it.
struct TransportError : ErrorMarker {
  explicit TransportError(int code) : curl_code(code) {}
  int curl_code;
};

struct Request {
  std::string method = "GET";
  std::string url;
  /// Sent as given, with "Accept: */*" added as libcurl does; no user agent
  /// is sent, and "Expect: 100-continue" is never used.
  Headers headers;
  /// Sent for every method but GET and HEAD (for POST, PUT and PATCH also
  /// when empty, with "Content-Length: 0").
  std::string body;
  /// Work of the caller's to do while the answer is awaited: called once,
  /// on the thread that opens the request, when the whole request has gone
  /// out and before that thread would sleep waiting for the answer's head,
  /// or else once the head has come. Not called when the request fails
  /// first. It must not throw.
  std::function<void()> on_sent = nullptr;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  /// The URL that answered, after redirects.
  std::string url;
  bool success() const { return status >= 200 && status <= 299; }
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  /// Same-origin redirects followed for one request before it fails.
  int max_redirects = 10;
};

/// Loads libcurl (some thirty shared libraries, and its TLS set-up) on a
/// thread of its own, started by the constructor, which returns at once: for
/// a command that will soon send a request, so that the load overlaps what
/// the command does before it, and its first request waits only for what is
/// left of the load. The library is set up once however many load it at a
/// time; a load that fails here is tried again by the first request, which
/// reports the failure. The destructor waits for a load still under way, so
/// that none runs on while the process exits.
class CurlPreload {
 public:
  CurlPreload();
  ~CurlPreload();
  CurlPreload(const CurlPreload&) = delete;
  CurlPreload& operator=(const CurlPreload&) = delete;

 private:
  std::thread thread_;
};

namespace detail {
class Pool;
class Transfer;
}  // namespace detail

class ResponseStream;

/// Cheap to copy; copies share one connection pool. Safe to use from several
/// threads at once.
class Client {
 public:
  /// Never loads libcurl itself: the first request does, and fails (an
  /// `Error`) when it cannot be set up.
  Client();
  explicit Client(ClientOptions options);

  /// Sends `request` and waits at most `head_wait` for the response head.
  /// Throws an Error with TimeoutError{ResponseHead}, CancelledError or
  /// TransportError.
  ResponseStream open(Request request, WaitLimit head_wait = kNoLimit, std::stop_token stop = {}) const;

  /// `open` followed by reading the whole body without a piece limit. A body
  /// that fails to arrive whole throws; use `open` to see the status anyway.
  Response send(Request request, WaitLimit head_wait = kNoLimit, std::stop_token stop = {}) const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

/// An answer whose head has arrived and whose body is read by the caller.
/// Move-only; used by one thread at a time. Dropping it abandons the request
/// (its connection is closed, not reused). At most a bounded amount of body
/// is buffered ahead of the reader: the transfer pauses until it reads.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  int status() const;
  bool success() const { return status() >= 200 && status() <= 299; }
  /// The head of the final answer (not of followed redirects).
  const Headers& headers() const;
  /// The URL that answered, after redirects.
  const std::string& url() const;

  /// Waits at most `wait` for the next piece of the body and returns all the
  /// bytes that arrived since the last call (never empty); nothing once the
  /// body has ended. Throws an Error with TimeoutError{BodyPiece},
  /// CancelledError or TransportError (the body broke off). After a timeout
  /// the stream may be read again.
  std::optional<std::string> next_piece(WaitLimit wait, std::stop_token stop = {});

  /// The rest of the body, each piece awaited at most `piece_wait`.
  std::string read_to_end(WaitLimit piece_wait = kNoLimit, std::stop_token stop = {});

  /// True once `next_piece` has reported the end of the body.
  bool finished() const;

 private:
  friend class Client;
  explicit ResponseStream(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

}  // namespace kelvane::http
