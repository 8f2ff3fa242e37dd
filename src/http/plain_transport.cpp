/*
 * Carries HTTP/1.1 requests over plain TCP for the addresses that parse_url accepts.
 * PlainTransfer's open sends the request, reads the head and follows same-origin redirects;
 * next_piece then hands out the body until it returns nothing, and the connection goes back to
 * PlainPool if it can serve again. The pool is shared between transfers and guarded by a mutex,
 * while a connection belongs to one transfer at a time and has its own io_context, run by the
 * calling thread inside wait_for. Work is asynchronous underneath so that a wait can end at a
 * deadline. Call open before next_piece, status or headers.
 */
#include "http/plain_transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "text/unicode.hpp"

namespace kelvane::http::detail {

namespace plain_impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// libcurl's codes, which TransportError carries whichever transport failed.
constexpr int kResolveFailed = 6;
constexpr int kConnectFailed = 7;
constexpr int kWeirdReply = 8;
constexpr int kPartialBody = 18;
constexpr int kTimedOut = 28;
constexpr int kTooManyRedirects = 47;
constexpr int kEmptyReply = 52;
constexpr int kSendFailed = 55;
constexpr int kRecvFailed = 56;

// Body bytes read for the reader at a time; nothing more is read until it
// asks again, so the socket's own buffers hold back a server that is ahead.
constexpr std::size_t kPieceSize = 64 * 1024;
// Idle connections kept for reuse.
constexpr std::size_t kMaxIdleConnections = 8;
// libcurl's limit on a response head.
constexpr std::uint32_t kMaxHeadBytes = 300 * 1024;

bool starts_with_ignore_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

// Holds an address already checked by parse_url, in parts ready for use: host for the lookup,
// authority for the Host field, target for the request line. The scheme isn't stored because it
// can only be http.
struct PlainUrl {
  std::string host;  // IPv6 literals without their brackets
  bool ipv6 = false;
  unsigned short port = 80;
  std::string target;  // path and query, never empty

  std::string authority() const {
    // The brackets cut off by parse_url go back on, since a colon inside the literal would
    // otherwise read as the start of the port. Port 80 is the default and is left out.
    std::string h = ipv6 ? "[" + host + "]" : host;
    return port == 80 ? h : h + ":" + std::to_string(port);
  }
  std::string text() const { return "http://" + authority() + target; }
  std::string pool_key() const { return text::ascii_lower(host) + " " + std::to_string(port); }
};

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Only the simple forms; anything else (credentials, an encoded or
// international host name, a zone id) is left to libcurl.
std::optional<PlainUrl> parse_url(std::string_view url) {
  if (!starts_with_ignore_case(url, "http://")) return std::nullopt;
  url.remove_prefix(7);
  // With no delimiter, end is npos: the authority is then all that is left and rest is empty. For
  // h:8080/a?b#c the authority is h:8080 and rest is /a?b#c.
  std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  PlainUrl out;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view host = authority.substr(1, close - 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return std::nullopt;
    out.host = std::string(host);
    out.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return std::nullopt;
    out.host = std::string(host);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (!port.empty()) {
    // At most five digits keep std::stoi in range: 99999 converts and is then refused by the check
    // against 65535, while a longer number, which could make it throw, isn't converted.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535) return std::nullopt;
    out.port = static_cast<unsigned short>(value);
  }
  rest = rest.substr(0, rest.find('#'));
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  }
  out.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return out;
}

// RFC 3986's removal of "." and ".." segments from a path (no query).
std::string remove_dot_segments(std::string_view path) {
  // The kept segments are views into path, popped by ".." and joined again at the end: /a/b/../c
  // keeps a and c and gives /a/c. A ".." with nothing left to pop is dropped, so the result can't
  // climb above the root.
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  std::size_t pos = 1;  // past the leading "/"
  // The bound is inclusive so that the empty segment after a final slash is kept: for /a/ the last
  // round starts at 3, the size, and puts that slash back.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    std::string_view segment =
        path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    // A path that ends in a dot segment names a directory: /a/b/.. becomes /a/ and not /a.
    trailing_slash = next == std::string_view::npos && (segment == "." || segment == "..");
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (trailing_slash || out.empty()) out += '/';
  return out;
}

// Where a Location leads from `base`; nothing when it is not an http://
// address this transport can carry.
std::optional<PlainUrl> resolve_location(const PlainUrl& base, std::string_view location) {
  std::size_t scheme_end = location.find(':');
  std::size_t first_delim = location.find_first_of("/?#");
  // A colon ends a scheme only when it comes before any slash, question mark or hash, so
  // next?t=1:2 is still a relative reference.
  bool has_scheme = scheme_end != std::string_view::npos && scheme_end > 0 &&
                    (first_delim == std::string_view::npos || scheme_end < first_delim);
  std::string absolute;
  if (has_scheme) {
    absolute = std::string(location);
  } else if (location.starts_with("//")) {
    absolute = "http:" + std::string(location);
  } else {
    std::string_view base_target = base.target;
    std::string_view base_path = base_target.substr(0, base_target.find('?'));
    // From a base of /dir/page?q=1, next leads to /dir/next, ?p=2 to /dir/page?p=2, /top to /top,
    // and an empty Location back to /dir/page?q=1.
    std::string target;
    if (location.starts_with('/')) {
      target = std::string(location);
    } else if (location.empty() || location.starts_with('#')) {
      target = std::string(base_target);
    } else if (location.starts_with('?')) {
      target = std::string(base_path) + std::string(location);
    } else {
      target = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(location);
    }
    absolute = "http://" + base.authority() + target;
  }
  std::optional<PlainUrl> parsed = parse_url(absolute);
  if (!parsed) return std::nullopt;
  std::string_view target = parsed->target;
  std::size_t query = target.find('?');
  // Dots are removed from the path alone; a query such as ?f=../x must stay as it is. The target
  // view points into parsed->target, so the new text is completed before it is moved over that
  // string.
  std::string path = remove_dot_segments(target.substr(0, query));
  if (query != std::string_view::npos) path += target.substr(query);
  parsed->target = std::move(path);
  return parsed;
}

bool same_plain_origin(const PlainUrl& a, const PlainUrl& b) {
  return a.ipv6 == b.ipv6 && a.port == b.port && equals_ignore_ascii_case(a.host, b.host);
}

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// libcurl's reading of no_proxy: "*" or a list of host names, each matching
// itself and its subdomains, and of addresses, each matching itself. Address
// ranges are left to libcurl.
bool no_proxy_matches(std::string_view list, std::string_view host, bool is_address) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (trim(list) == "*") return true;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    while (entry.starts_with('.')) entry.remove_prefix(1);
    while (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (equals_ignore_ascii_case(entry, host)) return true;
    if (!is_address && host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equals_ignore_ascii_case(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

// libcurl sends an http:// request through a proxy named by http_proxy (not
// HTTP_PROXY), all_proxy or ALL_PROXY, unless no_proxy (or NO_PROXY) names
// the host.
bool proxy_applies(const PlainUrl& url) {
  if (environment("http_proxy").empty() && environment("all_proxy").empty() &&
      environment("ALL_PROXY").empty())
    return false;
  // A no_proxy that is set but empty still wins over NO_PROXY, which is why the variable's
  // presence is tested and not its text.
  std::string_view no_proxy =
      std::getenv("no_proxy") != nullptr ? environment("no_proxy") : environment("NO_PROXY");
  error_code ec;
  bool is_address = url.ipv6 || (asio::ip::make_address_v4(url.host, ec), !ec);
  return !no_proxy_matches(no_proxy, url.host, is_address);
}

// Members are destroyed in reverse order, so the socket goes before the io_context it is bound to.
// The buffer stays with the connection because a read may bring in more bytes than the parser has
// used yet.
struct Connection {
  explicit Connection(std::string key) : pool_key(std::move(key)) {}
  std::string pool_key;
  asio::io_context io{1};
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

// A kept connection the server has not closed (nor sent anything on).
bool still_usable(Connection& c) {
  if (c.buffer.size() != 0 || !c.socket.is_open()) return false;
  char byte = 0;
  // Peeking without blocking tells the states apart: 0 means the server closed, 1 means it sent
  // something unasked, and only a would-block error means open and silent.
  ssize_t got = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace plain_impl

// Keeps idle connections for all transfers that share it, oldest first. A connection in use isn't
// listed: take moves it out and give_back moves it in, so two transfers can't hold the same one.
class PlainPool {
 public:
  explicit PlainPool(const ClientOptions& options) : options_(options) {}

  const ClientOptions& options() const { return options_; }

  std::unique_ptr<plain_impl::Connection> take(const std::string& key) {
    std::unique_lock lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->pool_key != key) continue;
      std::unique_ptr<plain_impl::Connection> c = std::move(*it);
      // erase needs a forward iterator, and the base of the next reverse position is the very
      // element that it points at.
      idle_.erase(std::next(it).base());
      if (plain_impl::still_usable(*c)) return c;
      // Closed while idle: drop it and look for another.
      lock.unlock();
      // The mutex is already released here: the socket closes without holding up other threads,
      // and the nested take can lock again. The dead entry has been erased, so it isn't met twice.
      c.reset();
      return take(key);
    }
    return nullptr;
  }

  void give_back(std::unique_ptr<plain_impl::Connection> c) {
    // Declared before the lock, so it is destroyed after the lock is released and the evicted
    // socket closes outside the mutex.
    std::unique_ptr<plain_impl::Connection> evicted;
    std::lock_guard lock(mutex_);
    if (idle_.size() >= plain_impl::kMaxIdleConnections) {
      evicted = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(c));
  }

 private:
  ClientOptions options_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<plain_impl::Connection>> idle_;
};

namespace plain_impl {

Error transport(std::string text, int code) { return Error(std::move(text), TransportError(code)); }

bool is_http_error(const error_code& ec) {
  return ec.category() == beast::http::make_error_code({}).category();
}

// Runs one request from open to the last piece. Handlers and waiting code share the parser,
// buffers and flags without a lock, because the handlers run only in the thread that is inside
// wait_for.
class PlainTransfer final : public Transfer {
 public:
  PlainTransfer(std::shared_ptr<PlainPool> pool, Request request, PlainUrl url)
      : pool_(std::move(pool)),
        method_(std::move(request.method)),
        target_(std::move(url)),
        url_(std::move(request.url)),
        request_headers_(std::move(request.headers)),
        body_(std::move(request.body)) {}

  ~PlainTransfer() override = default;

  void open(WaitLimit head_wait, const std::stop_token& stop) override {
    // The deadline is fixed once, so the first request and its redirects share head_wait instead
    // of each getting it anew.
    std::optional<Clock::time_point> deadline;
    if (head_wait) deadline = deadline_after(Clock::now(), *head_wait);
    Clock::duration limit = head_wait.value_or(Clock::duration::zero());
    for (int hops = 0;; ++hops) {
      exchange(deadline, limit, stop);
      // Nothing here means the answer is final, which includes a redirect that can't be followed:
      // the caller then sees its 3xx status.
      std::optional<PlainUrl> next = redirect_target();
      if (!next) return;
      // With a limit of 5, hops 0 to 4 are followed and a sixth redirect throws; a limit of 0
      // throws on the first.
      if (hops >= pool_->options().max_redirects) {
        throw transport(fmt::format("too many redirects (more than {})", pool_->options().max_redirects),
                        kTooManyRedirects);
      }
      // The redirect's own body is not read: its connection is reused only
      // when there is none.
      if (parser_->is_done()) {
        release();
      } else {
        connection_.reset();
      }
      follow(std::move(*next));
    }
  }

  std::optional<std::string> next_piece(WaitLimit wait, const std::stop_token& stop) override {
    if (stop.stop_requested()) throw cancelled_error();
    if (finished_) return std::nullopt;
    if (failure_) throw *failure_;
    // The wait is counted afresh for each call, so it bounds the time to the next piece and not
    // the whole body.
    std::optional<Clock::time_point> deadline;
    if (wait) deadline = deadline_after(Clock::now(), *wait);
    while (!parser_->is_done()) {
      // A read left pending by an earlier call that timed out is picked up here; starting a second
      // one would have two reads using piece_ and the parser at once.
      if (!read_pending_) start_read();
      wait_for([this] { return !read_pending_; }, deadline, stop,
               [&] { return timeout_error(WaitPhase::BodyPiece, wait.value_or(Clock::duration::zero())); });
      // The parser lowers size by what it writes, so the difference is what arrived: 65536 less
      // 61440 still free gives 4096 bytes.
      std::size_t got = piece_.size() - parser_->get().body().size;
      std::string piece(piece_.data(), got);
      if (read_error_ && read_error_ != beast::http::error::need_buffer) {
        Error failure = body_error(read_error_);
        if (!piece.empty()) {
          // The bytes that did arrive come first; the failure comes next.
          failure_ = std::move(failure);
          return piece;
        }
        throw failure;
      }
      if (!piece.empty()) return piece;
    }
    finished_ = true;
    release();
    return std::nullopt;
  }

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }
  const std::string& url() const override { return url_; }
  bool finished() const override { return finished_; }

 private:
  using Parser = beast::http::response_parser<beast::http::buffer_body>;

  // Waits, running this connection's operations, until `done()`; a stop
  // request wakes the wait at once. Operations still pending when it throws
  // stay pending: a later wait may pick them up.
  template <class Done, class Expired>
  void wait_for(Done done, std::optional<Clock::time_point> deadline, const std::stop_token& stop,
                Expired expired) {
    asio::io_context& io = connection_->io;
    std::stop_callback wake(stop, [&io] { io.stop(); });
    while (!done()) {
      if (stop.stop_requested()) throw cancelled_error();
      // A context that has run out of work stays stopped, and run_one_until would then return at
      // once without running a handler, so it has to be restarted.
      if (io.stopped()) io.restart();
      if (deadline) {
        if (Clock::now() >= *deadline) throw expired();
        io.run_one_until(*deadline);
      } else {
        io.run_one_for(std::chrono::hours(1));
      }
    }
  }

  // Sends the request on a kept or new connection and reads the head of the
  // final answer (after any 1xx).
  void exchange(std::optional<Clock::time_point> deadline, Clock::duration limit,
                const std::stop_token& stop) {
    if (stop.stop_requested()) throw cancelled_error();
    auto head_expired = [&] { return timeout_error(WaitPhase::ResponseHead, limit); };
    for (int attempt = 0;; ++attempt) {
      connection_ = pool_->take(target_.pool_key());
      bool reused = connection_ != nullptr;
      if (!reused) connect(deadline, limit, stop);
      Connection& c = *connection_;

      // Kept in a member because async_write refers to the text without copying it until the write
      // has ended.
      request_text_ = request_text();
      write_pending_ = true;
      write_error_ = {};
      // The write isn't waited for: it proceeds while the head is awaited, so an answer sent
      // before a large body is fully written is still seen. Its error is only noted, for
      // head_error and release to use.
      asio::async_write(c.socket, asio::buffer(request_text_), [this](error_code ec, std::size_t) {
        write_pending_ = false;
        write_error_ = ec;
      });
      error_code ec = read_head(deadline, stop, head_expired);
      while (!ec && parser_->get().result_int() < 200) {
        // An interim answer (103 Early Hints, ...): the real one follows.
        ec = read_head(deadline, stop, head_expired);
      }
      if (!ec) break;
      // partial_message isn't among these codes: there the server had begun to reply, and the
      // request isn't sent a second time.
      bool nothing_came = ec == beast::http::error::end_of_stream || ec == asio::error::connection_reset ||
                          ec == asio::error::broken_pipe || ec == asio::error::eof;
      // A kept connection the server closed just as it was taken: the
      // request goes again on a new one, as libcurl does.
      if (reused && nothing_came && attempt == 0) {
        connection_.reset();
        continue;
      }
      throw head_error(ec);
    }
    status_ = static_cast<int>(parser_->get().result_int());
    headers_.clear();
    for (const auto& field : parser_->get()) {
      headers_.add(std::string(field.name_string()), std::string(field.value()));
    }
  }

  template <class Expired>
  error_code read_head(std::optional<Clock::time_point> deadline, const std::stop_token& stop,
                       Expired expired) {
    // A parser takes one message, so each head gets a new one, also after an interim answer. Bytes
    // of the next head that have already arrived stay in the connection's buffer.
    parser_.emplace();
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(kMaxHeadBytes);
    // An answer to HEAD may carry a Content-Length without a body; without skip the parser would
    // wait for bytes that don't come.
    if (method_ == "HEAD") parser_->skip(true);
    bool pending = true;
    error_code result;
    beast::http::async_read_header(connection_->socket, connection_->buffer, *parser_,
                                   [&pending, &result](error_code ec, std::size_t) {
                                     pending = false;
                                     result = ec;
                                   });
    wait_for([&pending] { return !pending; }, deadline, stop, expired);
    return result;
  }

  void connect(std::optional<Clock::time_point> head_deadline, Clock::duration limit,
               const std::stop_token& stop) {
    auto started = Clock::now();
    Clock::time_point connect_deadline = deadline_after(started, pool_->options().connect_timeout);
    // The earlier deadline decides both when to give up and which error is thrown: with 10 s left
    // for the head and a connect timeout of 30 s, running out is reported as a head timeout.
    bool head_first = head_deadline && *head_deadline < connect_deadline;
    Clock::time_point deadline = head_first ? *head_deadline : connect_deadline;
    auto expired = [&]() -> Error {
      if (head_first) return timeout_error(WaitPhase::ResponseHead, limit);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      return transport(fmt::format("Failed to connect to {} port {} after {} ms: Timeout was reached",
                                   target_.host, target_.port, ms),
                       kTimedOut);
    };
    connection_ = std::make_unique<Connection>(target_.pool_key());
    Connection& c = *connection_;

    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    asio::ip::address literal = asio::ip::make_address(target_.host, ec);
    if (!ec) {
      endpoints.emplace_back(literal, target_.port);
    } else if (equals_ignore_ascii_case(target_.host, "localhost")) {
      // As libcurl does: localhost is the loopback address, never looked up.
      endpoints.emplace_back(asio::ip::address_v4::loopback(), target_.port);
      endpoints.emplace_back(asio::ip::address_v6::loopback(), target_.port);
    } else {
      endpoints = look_up(deadline, stop, expired);
      if (endpoints.empty()) throw transport("Could not resolve host: " + target_.host, kResolveFailed);
    }

    bool pending = true;
    asio::async_connect(c.socket, endpoints, [&](error_code e, const tcp::endpoint&) {
      pending = false;
      ec = e;
    });
    wait_for([&pending] { return !pending; }, deadline, stop, expired);
    if (ec) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      throw transport(fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                                  target_.host, target_.port, ms),
                      kConnectFailed);
    }
    c.socket.set_option(tcp::no_delay(true), ec);
  }

  // The host's addresses, from getaddrinfo on a thread of its own: a lookup
  // cannot be interrupted, and a request that stops waiting for it leaves it
  // to finish alone rather than waiting for it to end.
  template <class Expired>
  std::vector<tcp::endpoint> look_up(Clock::time_point deadline, const std::stop_token& stop,
                                     Expired expired) {
    // Shared by the waiting side and the detached thread through a shared_ptr, so whichever ends
    // last frees it. The waiting pointer is the thread's one link to the connection and is cleared
    // when the waiting side leaves.
    struct Lookup {
      std::mutex mutex;
      asio::io_context* waiting = nullptr;
      bool done = false;
      std::vector<tcp::endpoint> endpoints;
    };
    auto lookup = std::make_shared<Lookup>();
    lookup->waiting = &connection_->io;
    std::thread([lookup, host = target_.host, port = target_.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::vector<tcp::endpoint> endpoints;
      if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
          tcp::endpoint e;
          if (a->ai_addrlen > e.capacity()) continue;
          std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
          e.resize(a->ai_addrlen);
          endpoints.push_back(e);
        }
        ::freeaddrinfo(found);
      }
      std::lock_guard lock(lookup->mutex);
      lookup->done = true;
      lookup->endpoints = std::move(endpoints);
      // The empty handler gives the context something to run, which makes wait_for test done
      // again. Holding the mutex keeps the io_context alive meanwhile, since Forget needs the same
      // mutex before look_up can be left.
      if (lookup->waiting != nullptr) asio::post(*lookup->waiting, [] {});
    }).detach();
    struct Forget {
      Lookup& lookup;
      ~Forget() {
        std::lock_guard lock(lookup.mutex);
        lookup.waiting = nullptr;
      }
    } forget{*lookup};
    // With no operation pending the context would count as out of work and return at once, turning
    // the wait into a busy loop; the guard holds it open.
    auto work = asio::make_work_guard(connection_->io);
    wait_for(
        [&] {
          std::lock_guard lock(lookup->mutex);
          return lookup->done;
        },
        deadline, stop, expired);
    // Declared after forget, so this lock is released first; in the other order the destructor
    // would wait for a mutex its own thread holds.
    std::lock_guard lock(lookup->mutex);
    return std::move(lookup->endpoints);
  }

  // Builds head and body as one text. Names and values go in unchanged, which relies on their
  // having been checked beforehand, since a line break in one would start a new field.
  std::string request_text() const {
    std::string text = method_ + " " + target_.target + " HTTP/1.1\r\n";
    if (!request_headers_.contains("host")) text += "Host: " + target_.authority() + "\r\n";
    if (!request_headers_.contains("accept")) text += "Accept: */*\r\n";
    // A POST, PUT or PATCH without a body still sends Content-Length: 0, while an empty DELETE
    // sends none; a body given with GET or HEAD is left out.
    bool with_body = method_ != "GET" && method_ != "HEAD" &&
                     (!body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH");
    if (with_body && !request_headers_.contains("content-length"))
      text += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
    for (const auto& [name, value] : request_headers_.fields()) {
      text += name;
      text += value.empty() ? ":" : ": ";
      text += value;
      text += "\r\n";
    }
    text += "\r\n";
    if (with_body) text += body_;
    return text;
  }

  void start_read() {
    // Data and size are set anew because the last read changed them; next_piece has by then copied
    // the earlier bytes into a string.
    parser_->get().body().data = piece_.data();
    parser_->get().body().size = piece_.size();
    read_pending_ = true;
    read_error_ = {};
    beast::http::async_read_some(connection_->socket, connection_->buffer, *parser_,
                                 [this](error_code ec, std::size_t) {
                                   read_pending_ = false;
                                   read_error_ = ec;
                                 });
  }

  Error head_error(const error_code& ec) const {
    if (ec == beast::http::error::end_of_stream) {
      if (write_error_) return transport("Send failure: " + write_error_.message(), kSendFailed);
      return transport("Empty reply from server", kEmptyReply);
    }
    if (ec == beast::http::error::partial_message)
      return transport("the server closed the connection inside the response head", kRecvFailed);
    if (is_http_error(ec)) return transport("Weird server reply (" + ec.message() + ")", kWeirdReply);
    if (write_error_) return transport("Send failure: " + write_error_.message(), kSendFailed);
    return transport("Recv failure: " + ec.message(), kRecvFailed);
  }

  Error body_error(const error_code& ec) const {
    // With a Content-Length of 1000 and 400 bytes received, the text names 600 remaining; a
    // chunked body has no such count and gets the general text.
    if (ec == beast::http::error::partial_message || ec == beast::http::error::end_of_stream) {
      if (boost::optional<std::uint64_t> left = parser_->content_length_remaining(); left && *left > 0)
        return transport(fmt::format("transfer closed with {} bytes remaining to read", *left), kPartialBody);
      return transport("transfer closed with outstanding read data remaining", kPartialBody);
    }
    if (ec == beast::http::error::bad_chunk || ec == beast::http::error::bad_chunk_extension)
      return transport("Illegal or missing hexadecimal sequence in chunked-encoding", kRecvFailed);
    return transport("Recv failure: " + ec.message(), kRecvFailed);
  }

  std::optional<PlainUrl> redirect_target() const {
    if (!is_redirect_status(status_)) return std::nullopt;
    std::optional<std::string_view> location = headers_.find("location");
    if (!location) return std::nullopt;
    // The comparison is with the current hop, but as each hop must keep the origin, the whole
    // chain stays on the first one and the request's headers don't reach another host.
    std::optional<PlainUrl> target = resolve_location(target_, *location);
    if (!target || !same_plain_origin(target_, *target)) return std::nullopt;
    return target;
  }

  void follow(PlainUrl target) {
    // Without its body the request must also lose the fields that describe it; a Content-Length
    // left behind would make the server wait for bytes that don't come.
    if (redirect_turns_into_get(status_, method_)) {
      method_ = "GET";
      body_.clear();
      request_headers_.remove("content-type");
      request_headers_.remove("content-length");
    }
    target_ = std::move(target);
    url_ = target_.text();
  }

  // Hands the connection back for reuse when the answer ended cleanly and
  // the server keeps it open; otherwise closes it.
  void release() {
    if (!connection_) return;
    // These conditions protect the next request on the connection: unsent bytes of this one would
    // run into it, and bytes left in the buffer would be taken for the start of its answer. A
    // finished parser means that no body is still to come.
    bool reusable = parser_ && parser_->is_done() && parser_->keep_alive() && !write_pending_ &&
                    !write_error_ && !read_pending_ && connection_->buffer.size() == 0;
    if (reusable) {
      pool_->give_back(std::move(connection_));
    } else {
      connection_.reset();
    }
  }

  std::shared_ptr<PlainPool> pool_;
  std::string method_;
  PlainUrl target_;
  // The caller's own spelling until a redirect is followed, then the text built from target_.
  std::string url_;
  Headers request_headers_;
  std::string body_;

  int status_ = 0;
  Headers headers_;
  bool finished_ = false;
  std::optional<Error> failure_;

  // Declared before the connection so that the operations it may still hold
  // never outlive what they point to.
  std::optional<Parser> parser_;
  std::array<char, kPieceSize> piece_{};
  std::string request_text_;
  bool write_pending_ = false;
  error_code write_error_;
  bool read_pending_ = false;
  error_code read_error_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace plain_impl

std::shared_ptr<PlainPool> make_plain_pool(const ClientOptions& options) {
  return std::make_shared<PlainPool>(options);
}

bool plain_transport_applies(std::string_view url) {
  std::optional<plain_impl::PlainUrl> parsed = plain_impl::parse_url(url);
  return parsed && !plain_impl::proxy_applies(*parsed);
}

std::unique_ptr<Transfer> make_plain_transfer(std::shared_ptr<PlainPool> pool, Request request) {
  // The address is parsed before request is moved from, and the result owns its strings.
  std::optional<plain_impl::PlainUrl> parsed = plain_impl::parse_url(request.url);
  if (!parsed) throw Error("not an http:// address the built-in transport carries");
  return std::make_unique<plain_impl::PlainTransfer>(std::move(pool), std::move(request), std::move(*parsed));
}

}  // namespace kelvane::http::detail
