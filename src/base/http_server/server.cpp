// Everything of Boost.Beast and Asio stays in this file: they compile slowly,
// and no header of ours may pull them into other sources. For the same
// reason the sockets and timers carry the strand's own executor type (no
// type-erased executor), every read and every write goes through one
// completion type each, and answers are written as bytes made here rather
// than through Beast's serializer: Beast builds each answer's head and
// parses each request, nothing more.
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
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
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
using Socket = net::basic_stream_socket<tcp, Strand>;
using Acceptor = net::basic_socket_acceptor<tcp, Strand>;
using Timer =
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Strand>;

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

/// The fields of an answer's head in the order they go on the wire: each
/// where it was added, except that a field whose name was already added
/// (in any case) follows the last of that name, so that a repeated field
/// stays together. Values lose their leading and trailing blanks.
class HeadFields {
 public:
  void add(std::string_view name, std::string_view value) {
    // A head line longer than this cannot be held, and is refused as such.
    constexpr std::size_t kMaxPart = 65535 - 2;
    if (name.size() > kMaxPart) throw std::length_error("field name too large");
    if (value.size() > kMaxPart) throw std::length_error("field value too large");
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    auto after = fields_.end();
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
      if (http::equals_ignore_ascii_case(it->first, name)) after = it + 1;
    }
    fields_.emplace(after, std::string(name), std::string(value));
  }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

/// An answer's head as it goes on the wire: the status line with the
/// code's standard reason ("<unknown-status>" for a code without one), each
/// field, then the blank line.
std::string head_bytes(unsigned code, const HeadFields& fields) {
  std::string out = "HTTP/1.1 ";
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  const beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : fields.fields()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

/// One piece of a chunked body: its size in hexadecimal, the bytes, each
/// line ended.
std::string chunk_bytes(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string size;
  std::size_t n = data.size();
  do {
    size.insert(size.begin(), kHex[n & 0xf]);
    n >>= 4;
  } while (n != 0);
  std::string out;
  out.reserve(size.size() + data.size() + 4);
  out += size;
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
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
  Acceptor acceptor{net::make_strand(ioc)};
  Timer accept_retry{acceptor.get_executor()};
  bool accept_failing = false;  // on the acceptor's strand
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  void do_accept();
  void on_accepted(const Strand& strand, Socket socket);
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
  std::list<std::shared_ptr<Timer>> timers_;  // on the strand only
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Strand strand, Socket socket)
      : server_(server), strand_(strand), socket_(std::move(socket)), deadline_(std::move(strand)) {
    server_.connection_born();
  }
  ~Connection() { server_.connection_gone(); }

  void start() {
    // Answers and stream events go out as soon as they are written: a small
    // event must not wait for the acknowledgement of the one before it.
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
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
  using AfterRead = void (Connection::*)(const beast::error_code&, std::size_t);
  using AfterWrite = void (Connection::*)(const beast::error_code&);

  /// Reads what the client has sent into `into`, then calls `next`.
  void read_some(net::mutable_buffer into, AfterRead next) {
    socket_.async_read_some(into,
                            [self = shared_from_this(), next](const beast::error_code& ec, std::size_t n) {
                              ((*self).*next)(ec, n);
                            });
  }

  /// Writes all of `bytes` (kept alive by `holder`), then calls `next`.
  void write_out(net::const_buffer bytes, std::shared_ptr<const std::string> holder, AfterWrite next) {
    net::async_write(socket_, bytes,
                     [self = shared_from_this(), holder = std::move(holder), next](
                         const beast::error_code& ec, std::size_t) { ((*self).*next)(ec); });
  }
  void write_out(std::string bytes, AfterWrite next) {
    auto holder = std::make_shared<const std::string>(std::move(bytes));
    const net::const_buffer view(holder->data(), holder->size());
    write_out(view, std::move(holder), next);
  }

  /// The socket closes at `when` unless the deadline is moved or dropped
  /// first, so that the read or write under way fails and the connection
  /// closes.
  void expires_at(Clock::time_point when) {
    const std::uint64_t armed = ++deadline_serial_;
    deadline_.expires_at(when);
    deadline_.async_wait([weak = weak_from_this(), armed](const beast::error_code& ec) {
      auto self = weak.lock();
      // A deadline that was moved may already have fired: its serial tells.
      if (ec || !self || armed != self->deadline_serial_) return;
      beast::error_code ignored;
      self->socket_.close(ignored);
    });
  }
  void expires_after(Clock::duration delay) { expires_at(Clock::now() + delay); }
  void expires_never() {
    ++deadline_serial_;
    deadline_.cancel();
  }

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
    expires_at(expiry);
    read_some(buffer_.prepare(buffer_.size() == 0 ? kFirstReadPiece : kReadPiece), &Connection::on_head_read);
  }

  void on_head_read(const beast::error_code& ec, std::size_t n) {
    buffer_.commit(n);
    if (ec) return close_socket();
    if (n > 0 && !head_deadline_) head_deadline_ = Clock::now() + server_.options.head_timeout;
    do_read_head();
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
      expires_after(server_.options.idle_timeout);
      write_out(net::const_buffer(kContinue.data(), kContinue.size()), nullptr,
                &Connection::on_continue_sent);
      return;
    }
    read_body();
  }

  void on_continue_sent(const beast::error_code& ec) {
    if (ec) return close_socket();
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

  /// Reads the body, all of it due within the idle time from now.
  void read_body() {
    expires_after(server_.options.idle_timeout);
    parser_->eager(true);
    parse_body();
  }

  /// Parses what is buffered, reading more while the parser needs it.
  void parse_body() {
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) return read_more_body();
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) return read_more_body();
      if (ec == bhttp::error::body_limit) return refuse_request(413);
      if (ec) return close_socket();
    }
    request_.body = std::move(parser_->get().body());
    handle();
  }

  void read_more_body() {
    read_some(buffer_.prepare(beast::read_size(buffer_, 65536)), &Connection::on_body_read);
  }

  void on_body_read(const beast::error_code& ec, std::size_t n) {
    buffer_.commit(n);
    // The end of input before the body's end leaves the request unfinished.
    if (ec) return close_socket();
    parse_body();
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

  static void copy_head(const Response& from, HeadFields& to) {
    for (const auto& [name, value] : from.headers.fields()) {
      if (sendable_field(name, value)) {
        to.add(name, value);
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
    const unsigned status = checked_status(response.status);
    // An informational, 204 or 304 answer has no body to send.
    const bool bodiless = bhttp::to_status_class(status) == bhttp::status_class::informational ||
                          status == 204 || status == 304;
    if (bodiless && !response.body.empty()) throw std::invalid_argument("invalid response body");
    HeadFields head;
    copy_head(response, head);
    if (!keep_alive_) head.add("Connection", "close");
    // The length the body would have had stays in the head of an answer to
    // HEAD.
    head.add("Content-Length", std::to_string(response.body.size()));
    expires_after(server_.options.idle_timeout);
    std::string bytes = head_bytes(status, head);
    if (!head_only) bytes += response.body;
    write_out(std::move(bytes), &Connection::after_write);
  }

  void after_write(const beast::error_code& ec) {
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
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    expires_after(kLingerTime);
    drain_input();
  }

  void drain_input() { read_some(net::buffer(discard_), &Connection::on_drained); }

  void on_drained(const beast::error_code& ec, std::size_t) {
    if (ec) return close_socket();
    drain_input();
  }

  void start_stream(Response response) {
    phase_ = Phase::Streaming;
    keep_alive_ = false;  // the end of the stream ends the connection
    HeadFields head;
    copy_head(response, head);
    head.add("Connection", "close");
    head.add("Transfer-Encoding", "chunked");
    expires_never();
    channel_ = std::make_shared<StreamChannelImpl>(weak_from_this(), strand_);
    writing_ = true;
    write_out(head_bytes(checked_status(response.status), head), &Connection::on_stream_written);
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
  void watch_for_disconnect() { read_some(net::buffer(discard_), &Connection::on_watch_read); }

  void on_watch_read(const beast::error_code& ec, std::size_t) {
    if (stream_ended_) return;
    if (ec) return end_stream();
    watch_for_disconnect();
  }

  void on_stream_written(const beast::error_code& ec) {
    writing_ = false;
    if (ec) return end_stream();
    pump_stream();
  }

  void on_last_chunk_written(const beast::error_code&) {
    writing_ = false;
    end_stream();
  }

  void pump_stream() {
    if (writing_ || stream_ended_) return;
    if (!out_queue_.empty()) {
      std::string piece;
      for (auto& s : out_queue_) piece += s;
      out_queue_.clear();
      queued_bytes_ = 0;
      writing_ = true;
      write_out(chunk_bytes(piece), &Connection::on_stream_written);
      return;
    }
    if (end_requested_) {
      static constexpr std::string_view kLastChunk = "0\r\n\r\n";
      writing_ = true;
      write_out(net::const_buffer(kLastChunk.data(), kLastChunk.size()), nullptr,
                &Connection::on_last_chunk_written);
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
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    expires_never();
  }

  Server::Impl& server_;
  Strand strand_;
  Socket socket_;
  Timer deadline_;
  std::uint64_t deadline_serial_ = 0;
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
    auto timer = std::make_shared<Timer>(self->strand_, delay);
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

void Server::Impl::on_accepted(const Strand& strand, Socket socket) {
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
  acceptor.async_accept(strand, [this, strand](const beast::error_code& ec, Socket socket) {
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
