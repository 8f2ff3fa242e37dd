#pragma once
// A stand-in for the hosted service: a real HTTP server on 127.0.0.1 with a
// port of its own, scripted per test and recording every request.
//
//   StandIn svc;
//   svc.on("GET", "/v1/agent-capabilities").json(200, body);
//   svc.on("POST", "/v1/chat/completions")
//       .sse({frame1, pause(50ms), frame2})
//       .header("x-request-id", "abc");
//   ... run the client against svc.base_url() ...
//   EXPECT_EQ(svc.requests_to("POST", "/v1/chat/completions").size(), 1u);
//
// Each route answers with its queued replies in order: the first request
// gets the first reply, the next one the second, and the last reply repeats.
// A request that matches no route gets 404 with a JSON error body. Paths
// match exactly as sent (still percent-encoded, without the query); a route
// path ending in "*" matches every path with that beginning.
//
// Like a strict OpenAI-compatible service, it answers 400 (an OpenAI-style
// error) to a chat request ("POST .../chat/completions") whose messages hold
// a tool message that answers no call of the assistant message before its
// run of tool messages, or a call that no tool message there answers; the
// request is recorded and uses up no scripted reply.
//
// Waits in scripts (pauses, a held-back head) end early when the stand-in
// stops, so a test never waits for them at teardown.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "http/headers.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kelvane::testing {

struct RecordedRequest {
  std::string method;
  /// As sent, still percent-encoded, without the query.
  std::string path;
  /// As sent after "?", empty when there was none.
  std::string query;
  /// Decoded query parameters in order.
  std::vector<std::pair<std::string, std::string>> params;
  http::Headers headers;
  std::string body;
  /// The client's port: equal ports mean one reused connection.
  int remote_port = 0;

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  /// The body parsed as JSON (throws when it is not).
  nlohmann::json json() const;
};

/// Steps of a streamed body: bytes sent as one flushed piece, a pause, or
/// dropping the connection without ending the body properly.
struct Pause {
  std::chrono::milliseconds duration;
};
struct DropConnection {};
using BodyStep = std::variant<std::string, Pause, DropConnection>;

inline Pause pause(std::chrono::milliseconds d) { return Pause{d}; }
inline DropConnection drop_connection() { return DropConnection{}; }

/// One scripted answer.
class Reply {
 public:
  static Reply json(int status, std::string body);
  static Reply json(int status, const nlohmann::json& body);
  static Reply json(int status, const char* body) { return json(status, std::string(body)); }
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  /// A status with an empty body.
  static Reply status(int status);
  /// 200 "text/event-stream", the steps sent as chunked pieces.
  static Reply sse(std::vector<BodyStep> steps);
  /// Any status and content type, the steps sent as chunked pieces.
  static Reply stream(int status, std::string content_type, std::vector<BodyStep> steps);
  /// Any status and content type, `body` sent one byte at a time with
  /// `every` before each byte: an answer that drips.
  static Reply drip(int status, std::string content_type, std::string_view body,
                    std::chrono::milliseconds every);
  /// A redirect status with a Location (absolute or relative).
  static Reply redirect(int status, std::string location);

  Reply& header(std::string name, std::string value);
  /// Sends nothing at all for `d` before the response head.
  Reply& delay_head(std::chrono::milliseconds d);

  int status_code() const { return status_; }
  /// The body of a reply that is not streamed.
  const std::string& body_text() const { return body_; }

 private:
  friend class StandIn;
  int status_ = 200;
  std::string content_type_;
  std::string body_;
  bool streamed_ = false;
  std::vector<BodyStep> steps_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::milliseconds head_delay_{0};
};

/// Computes a reply from the request (for echoes and query-dependent pages).
using ReplyFunction = std::function<Reply(const RecordedRequest&)>;

class StandIn;

/// Scripts one method and path. Every call queues one more reply; `header`
/// and `delay_head` change the reply queued last.
class Route {
 public:
  Route& reply(Reply r);
  Route& json(int status, std::string body) { return reply(Reply::json(status, std::move(body))); }
  Route& json(int status, const nlohmann::json& body) { return reply(Reply::json(status, body)); }
  Route& json(int status, const char* body) { return reply(Reply::json(status, std::string(body))); }
  Route& text(int status, std::string body) { return reply(Reply::text(status, std::move(body))); }
  Route& status(int status) { return reply(Reply::status(status)); }
  Route& sse(std::vector<BodyStep> steps) { return reply(Reply::sse(std::move(steps))); }
  Route& redirect(int status, std::string location) {
    return reply(Reply::redirect(status, std::move(location)));
  }
  Route& handle(ReplyFunction f);

  Route& header(std::string name, std::string value);
  Route& delay_head(std::chrono::milliseconds d);

 private:
  friend class StandIn;
  Route(StandIn* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  StandIn* owner_;
  std::string key_;
};

class StandIn {
 public:
  StandIn();
  /// On a port of the test's choosing (a build whose built-in service
  /// address names it); throws when the port cannot be bound.
  explicit StandIn(int port);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  /// "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;
  int port() const { return port_; }

  Route on(std::string method, std::string path);
  /// Forgets the replies scripted for a method and path, so that the next
  /// `on` starts a new script.
  void reset(std::string_view method, std::string_view path);

  /// Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  /// Waits until at least `n` requests have arrived; false when `timeout`
  /// passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  /// As above, counting only the requests to `method` and `path`; usable
  /// from a reply function, to hold an answer until another request came.
  bool wait_for_requests_to(std::string_view method, std::string_view path, std::size_t n,
                            std::chrono::milliseconds timeout) const;

  /// Stops serving; scripted waits end at once. Called by the destructor.
  void stop();

  // --- Refusing chat parameters as OpenAI does ------------------------------

  /// From now on POST /v1/chat/completions first refuses, with 400 and
  /// OpenAI's error body {"error":{"message","type":"invalid_request_error",
  /// "param","code"}}, what OpenAI's API refuses for a reasoning model, one
  /// parameter per answer: "metadata" without "store" true, a metadata
  /// value that is not a string, "max_tokens", a "temperature" other than
  /// 1, and "parallel_tool_calls" (whatever its value). A request with none
  /// of them gets its scripted reply. Refused requests are recorded like any
  /// other.
  void refuse_chat_parameters_like_openai();

 private:
  friend class Route;
  // Installs the handlers and starts listening on the bound server.
  void serve();
  struct Entry {
    std::optional<Reply> fixed;
    ReplyFunction compute;
  };
  struct RouteState {
    std::vector<Entry> entries;
    std::size_t next = 0;
  };

  void dispatch(const httplib::Request& req, httplib::Response& res);
  std::optional<Reply> next_reply(const RecordedRequest& request);
  /// OpenAI's refusal of `request`, when refusing is on and it has one.
  std::optional<Reply> openai_refusal(const RecordedRequest& request) const;
  /// Sleeps up to `d`; false when the stand-in stopped meanwhile.
  bool sleep_unless_stopped(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, RouteState> routes_;
  std::vector<RecordedRequest> requests_;
  bool refuse_like_openai_ = false;
};

}  // namespace kelvane::testing
