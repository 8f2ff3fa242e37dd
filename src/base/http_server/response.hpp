#pragma once
// What a handler answers: a whole response, or the head of a server-sent
// event stream whose events are pushed later, from any thread, through an
// `EventSender`.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace kelvane::http_server {

namespace detail {
/// The server's side of one open event stream (implemented by the server).
class StreamChannel {
 public:
  virtual ~StreamChannel() = default;
  virtual bool send(std::string bytes) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual void on_close(std::function<void()> callback) = 0;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
};
}  // namespace detail

/// One server-sent event. Its fields are written in the order "event", "id",
/// "data", each only when set; data holding line breaks becomes one "data"
/// line per line.
struct SseEvent {
  std::optional<std::string> event;
  std::optional<std::string> id;
  std::string data;
};

/// The wire text of `event`, closing blank line included.
std::string format_sse_event(const SseEvent& event);

/// The producer's handle on one event stream. Cheap to copy; every copy may
/// be used from any thread. Nothing is written while no event is sent: the
/// stream sends no keep-alive comments.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::StreamChannel> channel) : channel_(std::move(channel)) {}

  /// Queues `bytes` as the next piece of the body. False, and nothing
  /// queued, once the stream has ended.
  bool send(std::string bytes) const { return channel_->send(std::move(bytes)); }
  bool send_event(const SseEvent& event) const { return send(format_sse_event(event)); }
  /// Ends the body after what is queued; the connection then closes.
  void close() const { channel_->close(); }
  /// False once the stream has ended: closed by the producer, the client
  /// gone, or the server stopping.
  bool is_open() const { return channel_->is_open(); }
  /// Runs `callback` once when the stream ends for any reason: on the thread
  /// that ends it (a server thread when the client goes away or the server
  /// stops), or at once when it already has.
  void on_close(std::function<void()> callback) const { channel_->on_close(std::move(callback)); }
  /// Runs `callback` on a server thread after `delay`, unless the stream has
  /// ended by then. Waiting this way holds no thread.
  void after(std::chrono::milliseconds delay, std::function<void()> callback) const {
    channel_->after(delay, std::move(callback));
  }

 private:
  std::shared_ptr<detail::StreamChannel> channel_;
};

struct Response {
  int status = 200;
  /// Sent in this order. "Content-Length" (or, for a stream, the chunked
  /// encoding) and "Connection" are the server's own.
  http::Headers headers;
  std::string body;
  /// Set for an event stream: called once, on a server thread, when the head
  /// goes out (not for a HEAD request); `body` is then ignored.
  std::function<void(EventSender)> stream;

  /// Status and no body.
  static Response empty(int status);
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  /// `value` in compact form as "application/json"; objects keep their keys
  /// sorted in byte order.
  static Response json(int status, const nlohmann::json& value);
  /// Status 200, "content-type: text/event-stream" and "cache-control: no-cache".
  static Response event_stream(std::function<void(EventSender)> start);
};

}  // namespace kelvane::http_server
