// Everything of Boost.Beast and Asio stays in this file: they compile slowly,
// and no header of ours may pull them into other sources.
#include "http_server/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "log/log.hpp"

namespace kelvane::http_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "kelvane::http_server";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kReadPiece = 16 * 1024;
// What a connection with nothing buffered reads first: enough for a usual
// request head, and little to hold for each of many idle clients.
constexpr std::size_t kFirstReadPiece = 1024;
// A stream whose client stops reading is given up once this much waits.
constexpr std::size_t kMaxQueuedStreamBytes = 16u << 20;
constexpr std::chrono::seconds kLingerTime{2};
// After a failed accept (out of descriptors, say) the next try waits this
// long, so that a connection the kernel keeps offering does not spin us.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

using Strand = net::strand<net::io_context::executor_type>;

/// The header lines of a request head (request line and closing blank line
/// included in `head`) as the client sent them. False for a folded line,
/// which is refused rather than guessed at.
bool read_raw_headers(std::string_view head, http::Headers& out) {
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos || eol == pos) break;
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.front() == ' ' || line.front() == '\t') return false;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

/// Whether the request's transfer coding is one the server reads: none, or
/// "chunked" alone in one field.
bool transfer_coding_readable(const http::Headers& headers) {
  bool seen = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!http::equals_ignore_ascii_case(name, "transfer-encoding")) continue;
    if (seen) return false;
    seen = true;
    std::string_view coding = value;
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (!http::equals_ignore_ascii_case(coding, "chunked")) return false;
  }
  return true;
}

/// The message of the exception in flight.
std::string failure_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

/// Whether the server may send a handler's header field as given: the
/// framing fields are the server's own, and a line break or NUL would let
/// a value start a field of its own.
bool sendable_field(std::string_view name, std::string_view value) {
  for (std::string_view own : {"content-length", "transfer-encoding", "connection"}) {
    if (http::equals_ignore_ascii_case(name, own)) return false;
  }
  auto clean = [](std::string_view t) {
    return t.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  };
  return !name.empty() && clean(name) && clean(value);
}

/// Three quarters of the soft limit on open files: the default cap on
/// connections, leaving the rest for everything else the process opens.
std::size_t default_connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  const auto cap = static_cast<std::size_t>(limit.rlim_cur - limit.rlim_cur / 4);
  return cap == 0 ? 1 : cap;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

class Connection;

struct Server::Impl {
  Impl(Router r, ServerOptions o) : router(std::move(r)), options(std::move(o)) {}

  Router router;
  ServerOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<Connection>> connections;
  std::size_t live_connections = 0;
  std::size_t connection_cap = 0;
  bool stop_requested = false;
  bool stopped = false;
  std::vector<std::thread::id> thread_ids;
  tcp::endpoint bound;

  // Declared after the members above so that it goes first: destroying it
  // destroys the connections still held by its queued handlers.
  net::io_context ioc;
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer accept_retry{acceptor.get_executor()};
  bool accept_failing = false;  // on the acceptor's strand
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  void do_accept();
  void on_accepted(const Strand& strand, tcp::socket socket);
  bool register_connection(const std::shared_ptr<Connection>& c);
  bool at_capacity() {
    std::lock_guard lock(mu);
    return live_connections >= connection_cap;
  }
  void connection_born() {
    std::lock_guard lock(mu);
    ++live_connections;
  }
  void connection_gone() {
    std::lock_guard lock(mu);
    --live_connections;
    cv.notify_all();
  }
  bool on_pool_thread() {
    std::lock_guard lock(mu);
    for (auto id : thread_ids) {
      if (id == std::this_thread::get_id()) return true;
    }
    return false;
  }
};

/// The server's side of one event stream. Producers call it from any
/// thread; what touches the socket is posted to the connection's strand.
class StreamChannelImpl final : public detail::StreamChannel,
                                public std::enable_shared_from_this<StreamChannelImpl> {
 public:
  StreamChannelImpl(std::weak_ptr<Connection> conn, Strand strand)
      : conn_(std::move(conn)), strand_(std::move(strand)) {}

  bool send(std::string bytes) override;
  void close() override;
  bool is_open() const override {
    std::lock_guard lock(mu_);
    return open_;
  }
  void on_close(std::function<void()> callback) override {
    {
      std::lock_guard lock(mu_);
      if (open_) {
        close_callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }
  void after(std::chrono::milliseconds delay, std::function<void()> callback) override;

  /// Marks the stream ended and tells the producer; true the first time.
  bool mark_ended() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (!open_) return false;
      open_ = false;
      callbacks.swap(close_callbacks_);
    }
    net::post(strand_, [self = shared_from_this()] {
      for (auto& t : self->timers_) t->cancel();
      self->timers_.clear();
    });
    for (auto& cb : callbacks) {
      try {
        cb();
      } catch (...) {
        KLOG_WARN(kLogTarget, "event stream close callback failed: {}", failure_text());
      }
    }
    return true;
  }

 private:
  std::weak_ptr<Connection> conn_;
  Strand strand_;
  mutable std::mutex mu_;
  bool open_ = true;
  std::vector<std::function<void()>> close_callbacks_;
  std::list<std::shared_ptr<net::steady_timer>> timers_;  // on the strand only
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Strand strand, tcp::socket socket)
      : server_(server), strand_(std::move(strand)), stream_(std::move(socket)) {
    server_.connection_born();
  }
  ~Connection() { server_.connection_gone(); }

  void start() {
    // Answers and stream events go out as soon as they are written: a small
    // event must not wait for the acknowledgement of the one before it.
    beast::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    // The first request's head is due from the moment the client connected.
    head_deadline_ = Clock::now() + server_.options.head_timeout;
    do_read_head();
  }

  /// From `Server::stop`, on the strand.
  void begin_shutdown() {
    stopping_ = true;
    switch (phase_) {
      case Phase::Idle:
      case Phase::Reading:
        close_socket();
        break;
      case Phase::Streaming:
        if (channel_) channel_->close();
        break;
      case Phase::Handling:
      case Phase::Writing:
      case Phase::Closing:
      case Phase::Closed:
        break;  // the connection closes once its answer is out
    }
  }

  // The stream's operations, on the strand.
  void queue_stream_bytes(std::string bytes) {
    if (stream_ended_) return;
    queued_bytes_ += bytes.size();
    if (queued_bytes_ > kMaxQueuedStreamBytes) {
      KLOG_WARN(kLogTarget, "event stream client stopped reading; closing its connection");
      end_stream();
      return;
    }
    out_queue_.push_back(std::move(bytes));
    pump_stream();
  }
  void request_stream_end() {
    end_requested_ = true;
    pump_stream();
  }
  const Strand& executor() const { return strand_; }

 private:
  enum class Phase { Idle, Reading, Handling, Writing, Streaming, Closing, Closed };
  using Clock = std::chrono::steady_clock;

  void do_read_head() {
    // Blank lines before a request are ignored, as old clients send them
    // after a body.
    while (buffer_.size() >= 2 &&
           std::string_view(static_cast<const char*>(buffer_.data().data()), 2) == "\r\n") {
      buffer_.consume(2);
    }
    std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t end = seen.find(kHeadEnd);
    const std::size_t limit = server_.options.max_header_bytes;
    if (end != std::string_view::npos) {
      if (end + kHeadEnd.size() > limit) return refuse(431);
      return on_head(end + kHeadEnd.size());
    }
    if (seen.size() >= limit) return refuse(431);
    if (stopping_ && buffer_.size() == 0) return close_socket();
    phase_ = buffer_.size() == 0 ? Phase::Idle : Phase::Reading;
    // Waiting for a request may take the idle time; once it has begun (or
    // for the first one, once the client is connected) its head must come
    // whole by its deadline, however steadily it trickles in.
    const Clock::time_point now = Clock::now();
    if (!head_deadline_ && buffer_.size() > 0) head_deadline_ = now + server_.options.head_timeout;
    Clock::time_point expiry = now + server_.options.idle_timeout;
    if (head_deadline_ && *head_deadline_ < expiry) expiry = *head_deadline_;
    stream_.expires_at(expiry);
    stream_.async_read_some(buffer_.prepare(buffer_.size() == 0 ? kFirstReadPiece : kReadPiece),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->close_socket();
                              if (n > 0 && !self->head_deadline_) {
                                self->head_deadline_ = Clock::now() + self->server_.options.head_timeout;
                              }
                              self->do_read_head();
                            });
  }

  void on_head(std::size_t head_size) {
    phase_ = Phase::Reading;
    head_deadline_.reset();
    request_ = Request{};
    std::string_view head(static_cast<const char*>(buffer_.data().data()), head_size);
    if (!read_raw_headers(head, request_.headers)) return refuse(400);

    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(head_size + 1));
    parser_->body_limit(server_.options.max_body_bytes);
    beast::error_code ec;
    parser_->put(net::buffer(head.data(), head.size()), ec);
    buffer_.consume(head_size);
    if (ec == bhttp::error::body_limit) {
      request_.method = std::string(parser_->get().method_string());
      request_.target = std::string(parser_->get().target());
      if (answered_from_head(false)) return;
      return refuse_request(413);
    }
    if (ec || !parser_->is_header_done()) return refuse(400);
    auto& msg = parser_->get();
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    if (msg.version() != 11) return refuse(505);
    keep_alive_ = msg.keep_alive();
    if (!transfer_coding_readable(request_.headers)) return refuse_request(400);
    if (answered_from_head(parser_->is_done())) return;
    if (parser_->is_done()) return handle();

    auto expect = msg.find(bhttp::field::expect);
    if (expect != msg.end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(server_.options.idle_timeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close_socket();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  /// Gives the request's head to `before_body`; true when it answered (the
  /// answer is on its way). `body_read` says whether the request has no
  /// body left to read, so that the connection may go on after the answer.
  bool answered_from_head(bool body_read) {
    if (!server_.options.before_body) return false;
    std::optional<Response> early;
    try {
      early = server_.options.before_body(request_);
    } catch (...) {
      KLOG_ERROR(kLogTarget, "request head check for {} {} failed: {}", request_.method, request_.target,
                 failure_text());
      early = Response::text(500, "internal server error");
    }
    if (!early) return false;
    parser_.reset();
    if (!body_read) {
      keep_alive_ = false;
      unread_input_ = true;
    }
    phase_ = Phase::Handling;
    answer(std::move(*early));
    return true;
  }

  void read_body() {
    stream_.expires_after(server_.options.idle_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec == bhttp::error::body_limit) return self->refuse_request(413);
                        if (ec) return self->close_socket();
                        self->request_.body = std::move(self->parser_->get().body());
                        self->handle();
                      });
  }

  void handle() {
    phase_ = Phase::Handling;
    parser_.reset();
    Response response;
    try {
      std::optional<Response> early;
      if (server_.options.before_routing) early = server_.options.before_routing(request_);
      response = early ? std::move(*early) : server_.router.route(request_);
    } catch (...) {
      KLOG_ERROR(kLogTarget, "handler for {} {} failed: {}", request_.method, request_.target,
                 failure_text());
      response = Response::text(500, "internal server error");
    }
    answer(std::move(response));
  }

  /// A refusal of a request whose head was read: it passes the after-routing
  /// layer like any answer, and the connection closes after it.
  void refuse_request(int status) {
    keep_alive_ = false;
    unread_input_ = true;
    answer(Response::empty(status));
  }

  /// A refusal of bytes that are no request; the connection closes after it.
  void refuse(int status) {
    keep_alive_ = false;
    unread_input_ = true;
    write_response(Response::empty(status), false);
  }

  void answer(Response response) {
    if (server_.options.after_routing) {
      try {
        server_.options.after_routing(request_, response);
      } catch (...) {
        KLOG_ERROR(kLogTarget, "response layer failed: {}", failure_text());
        response = Response::text(500, "internal server error");
      }
    }
    const bool head_only = request_.method == "HEAD";
    if (response.stream && !head_only) return start_stream(std::move(response));
    write_response(std::move(response), head_only);
  }

  static void copy_head(const Response& from, bhttp::fields& to) {
    for (const auto& [name, value] : from.headers.fields()) {
      if (sendable_field(name, value)) {
        to.insert(name, value);
      } else {
        KLOG_WARN(kLogTarget, "header field \"{}\" left out of an answer", name);
      }
    }
  }

  static unsigned checked_status(int status) {
    return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500;
  }

  void write_response(Response response, bool head_only) {
    phase_ = Phase::Writing;
    if (stopping_) keep_alive_ = false;
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->version(11);
    msg->result(checked_status(response.status));
    copy_head(response, msg->base());
    msg->body() = std::move(response.body);
    msg->keep_alive(keep_alive_);
    msg->prepare_payload();
    stream_.expires_after(server_.options.idle_timeout);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->after_write(ec); };
    if (head_only) {
      // The length the body would have had stays in the head.
      auto bare = std::make_shared<bhttp::response<bhttp::empty_body>>(std::move(msg->base()));
      bhttp::async_write(stream_, *bare, [bare, done](beast::error_code ec, std::size_t n) { done(ec, n); });
    } else {
      bhttp::async_write(stream_, *msg, [msg, done](beast::error_code ec, std::size_t n) { done(ec, n); });
    }
  }

  void after_write(beast::error_code ec) {
    if (ec) return close_socket();
    if (!keep_alive_ || stopping_) return unread_input_ ? linger_close() : close_socket();
    do_read_head();
  }

  /// Closes after a refusal while the client may still be sending (a body
  /// refused half-way): closing with unread input would reset the
  /// connection, and the client could lose the answer. So the sending side
  /// is shut first and input is drained until the client closes too.
  void linger_close() {
    phase_ = Phase::Closing;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain_input();
  }

  void drain_input() {
    stream_.async_read_some(net::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close_socket();
                              self->drain_input();
                            });
  }

  struct StreamHead {
    bhttp::response<bhttp::empty_body> msg;
    bhttp::response_serializer<bhttp::empty_body> serializer{msg};
  };

  void start_stream(Response response) {
    phase_ = Phase::Streaming;
    keep_alive_ = false;  // the end of the stream ends the connection
    auto head = std::make_shared<StreamHead>();
    head->msg.version(11);
    head->msg.result(checked_status(response.status));
    copy_head(response, head->msg.base());
    head->msg.keep_alive(false);
    head->msg.chunked(true);
    stream_.expires_never();
    channel_ = std::make_shared<StreamChannelImpl>(weak_from_this(), strand_);
    writing_ = true;
    bhttp::async_write_header(stream_, head->serializer,
                              [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
                                self->writing_ = false;
                                if (ec) return self->end_stream();
                                self->pump_stream();
                              });
    watch_for_disconnect();
    if (stopping_) channel_->close();
    try {
      response.stream(EventSender(channel_));
    } catch (...) {
      KLOG_ERROR(kLogTarget, "event stream for {} failed to start: {}", request_.target, failure_text());
      channel_->close();
    }
  }

  /// A client that goes away shows as the end of its input; anything it
  /// sends meanwhile is dropped, as the connection closes after the stream.
  void watch_for_disconnect() {
    stream_.async_read_some(net::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (self->stream_ended_) return;
                              if (ec) return self->end_stream();
                              self->watch_for_disconnect();
                            });
  }

  void pump_stream() {
    if (writing_ || stream_ended_) return;
    if (!out_queue_.empty()) {
      auto piece = std::make_shared<std::string>();
      for (auto& s : out_queue_) *piece += s;
      out_queue_.clear();
      queued_bytes_ = 0;
      writing_ = true;
      net::async_write(stream_, bhttp::make_chunk(net::buffer(*piece)),
                       [self = shared_from_this(), piece](beast::error_code ec, std::size_t) {
                         self->writing_ = false;
                         if (ec) return self->end_stream();
                         self->pump_stream();
                       });
      return;
    }
    if (end_requested_) {
      writing_ = true;
      net::async_write(stream_, bhttp::make_chunk_last(),
                       [self = shared_from_this()](beast::error_code, std::size_t) {
                         self->writing_ = false;
                         self->end_stream();
                       });
    }
  }

  void end_stream() {
    if (stream_ended_) return;
    stream_ended_ = true;
    out_queue_.clear();
    if (channel_) channel_->mark_ended();
    close_socket();
  }

  void close_socket() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    if (channel_ && !stream_ended_) {
      stream_ended_ = true;
      channel_->mark_ended();
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  Server::Impl& server_;
  Strand strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  Phase phase_ = Phase::Idle;
  // When the head of the request being read is due; none between requests.
  std::optional<Clock::time_point> head_deadline_;
  bool keep_alive_ = true;
  bool stopping_ = false;
  bool unread_input_ = false;

  std::shared_ptr<StreamChannelImpl> channel_;
  std::deque<std::string> out_queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool end_requested_ = false;
  bool stream_ended_ = false;
  std::array<char, 512> discard_{};
};

bool StreamChannelImpl::send(std::string bytes) {
  if (!is_open()) return false;
  auto conn = conn_.lock();
  if (!conn) return false;
  net::post(strand_,
            [conn, bytes = std::move(bytes)]() mutable { conn->queue_stream_bytes(std::move(bytes)); });
  return true;
}

void StreamChannelImpl::close() {
  if (!mark_ended()) return;
  if (auto conn = conn_.lock()) net::post(strand_, [conn] { conn->request_stream_end(); });
}

void StreamChannelImpl::after(std::chrono::milliseconds delay, std::function<void()> callback) {
  net::post(strand_, [self = shared_from_this(), delay, callback = std::move(callback)]() mutable {
    if (!self->is_open()) return;
    auto timer = std::make_shared<net::steady_timer>(self->strand_, delay);
    auto it = self->timers_.insert(self->timers_.end(), timer);
    timer->async_wait([self, it, callback = std::move(callback)](beast::error_code ec) {
      // Once the stream has ended the list is (or is about to be) cleared
      // on this strand, so `it` is left alone.
      if (ec == net::error::operation_aborted || !self->is_open()) return;
      self->timers_.erase(it);
      try {
        callback();
      } catch (...) {
        KLOG_ERROR(kLogTarget, "event stream callback failed: {}", failure_text());
        self->close();
      }
    });
  });
}

bool Server::Impl::register_connection(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  if (stop_requested) return false;
  std::erase_if(connections, [](const auto& w) { return w.expired(); });
  connections.push_back(c);
  return true;
}

void Server::Impl::on_accepted(const Strand& strand, tcp::socket socket) {
  if (at_capacity()) {
    // Closed unserved: holding it would take a descriptor the process may
    // need more than this client does.
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  auto conn = std::make_shared<Connection>(*this, strand, std::move(socket));
  // A connection that arrives once stopping has begun is closed unserved.
  if (register_connection(conn)) net::dispatch(strand, [conn] { conn->start(); });
}

void Server::Impl::do_accept() {
  auto strand = net::make_strand(ioc);
  acceptor.async_accept(strand, [this, strand](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      accept_failing = false;
      on_accepted(strand, std::move(socket));
      return do_accept();
    }
    // Said once per run of failures; the pause keeps a failure that repeats
    // (no descriptor left) from spinning the thread.
    if (!accept_failing) KLOG_WARN(kLogTarget, "accepting a connection failed: {}", ec.message());
    accept_failing = true;
    accept_retry.expires_after(kAcceptRetryPause);
    accept_retry.async_wait([this](beast::error_code wait_ec) {
      if (wait_ec == net::error::operation_aborted || !acceptor.is_open()) return;
      do_accept();
    });
  });
}

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(options))) {
  std::string text = impl_->options.address;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  beast::error_code ec;
  auto address = net::ip::make_address(text, ec);
  if (ec) throw Error("invalid IP address: " + impl_->options.address);
  tcp::endpoint endpoint(address, impl_->options.port);
  auto& acceptor = impl_->acceptor;
  auto fail = [&](std::string_view what) {
    throw os_error(std::string(what) + " " + endpoint_text(endpoint), ec.value());
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) fail("open socket for");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) fail("set options of socket for");
  acceptor.bind(endpoint, ec);
  if (ec) fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail("listen on");
  impl_->bound = acceptor.local_endpoint();
  impl_->connection_cap =
      impl_->options.max_connections != 0 ? impl_->options.max_connections : default_connection_cap();
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->bound.port(); }

std::string Server::local_address() const { return endpoint_text(impl_->bound); }

std::size_t Server::max_connections() const { return impl_->connection_cap; }

void Server::start() {
  auto& impl = *impl_;
  std::lock_guard lock(impl.mu);
  if (!impl.threads.empty() || impl.stop_requested) return;
  impl.work.emplace(impl.ioc.get_executor());
  net::post(impl.acceptor.get_executor(), [&impl] { impl.do_accept(); });
  std::size_t n = impl.options.threads == 0 ? 1 : impl.options.threads;
  for (std::size_t i = 0; i < n; ++i) {
    impl.threads.emplace_back([&impl] {
      while (true) {
        try {
          impl.ioc.run();
          return;
        } catch (...) {
          KLOG_ERROR(kLogTarget, "server thread failed: {}", failure_text());
        }
      }
    });
    impl.thread_ids.push_back(impl.threads.back().get_id());
  }
}

void Server::stop() {
  auto& impl = *impl_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopped) return;
    if (!impl.stop_requested) {
      impl.stop_requested = true;
      for (auto& w : impl.connections) {
        if (auto c = w.lock()) open.push_back(std::move(c));
      }
      impl.connections.clear();
    }
  }
  net::post(impl.acceptor.get_executor(), [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.accept_retry.cancel();
  });
  for (auto& c : open) net::post(c->executor(), [c] { c->begin_shutdown(); });
  open.clear();
  if (impl.on_pool_thread()) return;

  std::unique_lock lock(impl.mu);
  if (impl.stopped) return;
  impl.cv.wait_for(lock, impl.options.stop_grace, [&] { return impl.live_connections == 0; });
  impl.work.reset();
  impl.ioc.stop();
  std::vector<std::thread> threads;
  threads.swap(impl.threads);
  lock.unlock();
  for (auto& t : threads) t.join();
  lock.lock();
  impl.stopped = true;
  impl.cv.notify_all();
}

void Server::wait() {
  auto& impl = *impl_;
  std::unique_lock lock(impl.mu);
  impl.cv.wait(lock, [&] { return impl.stopped; });
}

}  // namespace kelvane::http_server
