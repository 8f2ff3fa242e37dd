#include "http/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "http/curl_library.hpp"
#include "http/url.hpp"
#include "log/best_effort.hpp"
#include "task/look.hpp"

namespace kelvane::http {

using detail::curl;

namespace {

// Body bytes buffered ahead of the reader before the transfer pauses.
constexpr std::size_t kMaxPending = 256 * 1024;
// Idle transfer handles (each with its connections) kept for reuse.
constexpr std::size_t kMaxIdle = 8;
// A wait without limit still wakes up now and then; nothing depends on it.
constexpr long long kMaxPollMs = 60 * 60 * 1000;
// How long a wait looks for the awaited part without sleeping, by phase: an
// answer's head from a nearby server, and the next piece of a stream whose
// pieces come close together, often arrive within that moment, and then
// come without the wake-up of a sleeping thread (on a virtual machine, a
// halted processor). Kept short: on a busy machine a looking thread takes
// processor time from the server and the work it waits for, and a long
// look there cost more than the wake-ups it saved.
constexpr std::array<std::chrono::microseconds, 2> kAwakeFor{std::chrono::microseconds(300),
                                                             std::chrono::microseconds(100)};
static_assert(static_cast<std::size_t>(WaitPhase::ResponseHead) == 0 &&
              static_cast<std::size_t>(WaitPhase::BodyPiece) == 1);

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

bool is_field_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Clock::time_point deadline_after(Clock::time_point now, Clock::duration wait) {
  if (wait <= Clock::duration::zero()) return now;
  if (wait > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + wait;
}

Error cancelled_error() { return Error("request cancelled", CancelledError{}); }

Error timeout_error(WaitPhase phase, Clock::duration limit) {
  const char* what = phase == WaitPhase::ResponseHead ? "timed out waiting for the response head"
                                                      : "timed out waiting for the next piece of the body";
  return Error(what, TimeoutError(phase, limit));
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool redirect_turns_into_get(int status, const std::string& method) {
  return (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
}

}  // namespace

namespace detail {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// The shared part of a client. Connections live in the connection cache of a
// multi handle, and libcurl does not support sharing one connection cache
// between threads, so each request borrows a whole multi handle (with the
// connections it kept) and gives it back when done. DNS answers and TLS
// sessions are shared between all of them.
class CurlPool {
 public:
  explicit CurlPool(ClientOptions options) : options_(options) {
    share_ = curl().share_init();
    if (share_ == nullptr) throw Error("could not create the shared connection state");
    curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlPool::lock);
    curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlPool::unlock);
    curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlPool() {
    for (Handles& h : idle_) destroy(h);
    curl().share_cleanup(share_);
  }

  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;

  Handles acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handles h{curl().multi_init(), curl().easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      destroy(h);
      throw Error("could not create an HTTP transfer");
    }
    return h;
  }

  void release(Handles h) {
    // Forget the finished request's callbacks and buffers before parking.
    curl().easy_reset(h.easy);
    std::unique_lock lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    lock.unlock();
    destroy(h);
  }

  const ClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_; }

 private:
  static void destroy(Handles& h) {
    if (h.easy != nullptr) curl().easy_cleanup(h.easy);
    if (h.multi != nullptr) curl().multi_cleanup(h.multi);
    h = {};
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlPool*>(self)->share_locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlPool*>(self)->share_locks_[static_cast<std::size_t>(data)].unlock();
  }

  ClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::mutex mutex_;
  std::vector<Handles> idle_;
};

// What copies of a client share: libcurl's handles and connections, set up
// (and libcurl loaded, if nothing has loaded it yet) only when a request
// needs them.
class Pool {
 public:
  explicit Pool(ClientOptions options) : options_(options) {}

  const ClientOptions& options() const { return options_; }

  CurlPool& curl_pool() {
    std::lock_guard lock(mutex_);
    if (!curl_) curl_ = std::make_unique<CurlPool>(options_);
    return *curl_;
  }

 private:
  ClientOptions options_;
  std::mutex mutex_;
  std::unique_ptr<CurlPool> curl_;
};

// One request over libcurl: its settings, the easy handle running it, and
// what has arrived. Lives at a fixed address because libcurl's callbacks
// point to it.
class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> owner, Request request)
      : owner_(std::move(owner)),
        pool_(&owner_->curl_pool()),
        method_(std::move(request.method)),
        url_(std::move(request.url)),
        request_headers_(std::move(request.headers)),
        body_(std::move(request.body)),
        on_sent_(std::move(request.on_sent)) {
    build_header_list();
    handles_ = pool_->acquire();
  }

  ~Transfer() {
    detach();
    if (handles_.easy != nullptr) pool_->release(handles_);
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and follows same-origin redirects until a final head
  // has arrived, all within `head_wait`.
  void open(WaitLimit head_wait, const std::stop_token& stop) {
    std::optional<Clock::time_point> deadline;
    if (head_wait) deadline = deadline_after(Clock::now(), *head_wait);
    for (int hops = 0;; ++hops) {
      attach();
      drive([this] { return head_complete_; }, deadline, head_wait, WaitPhase::ResponseHead, stop);
      if (head_complete_) run_on_sent();
      if (!head_complete_) {
        if (result_ != CURLE_OK) throw transport_error();
        throw Error("the server closed the connection without an answer", TransportError(CURLE_GOT_NOTHING));
      }
      std::optional<std::string> next = redirect_target();
      if (!next) return;
      if (hops >= pool_->options().max_redirects) {
        throw Error(fmt::format("too many redirects (more than {})", pool_->options().max_redirects),
                    TransportError(CURLE_TOO_MANY_REDIRECTS));
      }
      detach();
      follow(std::move(*next));
    }
  }

  std::optional<std::string> next_piece(WaitLimit wait, const std::stop_token& stop) {
    if (stop.stop_requested()) throw cancelled_error();
    if (pending_.empty() && !done_) {
      std::optional<Clock::time_point> deadline;
      if (wait) deadline = deadline_after(Clock::now(), *wait);
      drive([this] { return !pending_.empty(); }, deadline, wait, WaitPhase::BodyPiece, stop);
    }
    if (!pending_.empty()) {
      std::string piece = std::move(pending_);
      pending_.clear();
      resume();
      return piece;
    }
    if (result_ != CURLE_OK) throw transport_error();
    // The body is complete: hand the connection back for reuse now.
    finished_ = true;
    detach();
    return std::nullopt;
  }

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string& url() const { return url_; }
  bool finished() const { return finished_; }

 private:
  void build_header_list() {
    header_list_.reset();
    auto append = [this](const std::string& line) {
      curl_slist* grown = curl().slist_append(header_list_.get(), line.c_str());
      if (grown == nullptr) throw Error("out of memory");
      header_list_.release();
      header_list_.reset(grown);
    };
    for (const auto& [name, value] : request_headers_.fields()) {
      // "name;" is libcurl's way to send a header with an empty value.
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    // A body over 1 KiB would otherwise wait for "100 Continue", which many
    // servers never send.
    if (!request_headers_.contains("expect")) append("Expect:");
    // libcurl would label a body as a form; say nothing unless asked.
    if (!request_headers_.contains("content-type")) append("Content-Type:");
  }

  void configure() {
    CURL* e = handles_.easy;
    curl().easy_reset(e);
    errbuf_[0] = '\0';
    status_ = 0;
    headers_.clear();
    head_complete_ = false;
    pending_.clear();
    paused_ = false;
    done_ = false;
    result_ = CURLE_OK;

    curl().easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl().easy_setopt(e, CURLOPT_SHARE, pool_->share());
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(pool_->options().connect_timeout.count()));
    curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get());

    if (method_ == "GET") {
      curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (method_ != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
      if (!body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
        curl().easy_setopt(e, CURLOPT_POST, 1L);
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl().easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      }
    }
  }

  void attach() {
    configure();
    CURLMcode rc = curl().multi_add_handle(handles_.multi, handles_.easy);
    if (rc != CURLM_OK) throw Error(curl().multi_strerror(rc), TransportError(CURLE_FAILED_INIT));
    attached_ = true;
  }

  void detach() {
    if (!attached_) return;
    // An unfinished transfer's connection is closed here, never reused.
    curl().multi_remove_handle(handles_.multi, handles_.easy);
    attached_ = false;
  }

  // Where a redirect answer may be followed to: a redirect status with a
  // Location on the same scheme, host and port. Anything else is the answer.
  std::optional<std::string> redirect_target() const {
    if (!is_redirect_status(status_)) return std::nullopt;
    std::optional<std::string_view> location = headers_.find("location");
    if (!location) return std::nullopt;
    std::optional<std::string> target = resolve_url(url_, *location);
    if (!target || !same_origin(url_, *target)) return std::nullopt;
    return target;
  }

  void follow(std::string target) {
    bool to_get = redirect_turns_into_get(status_, method_);
    url_ = std::move(target);
    if (to_get) {
      method_ = "GET";
      body_.clear();
      request_headers_.remove("content-type");
      request_headers_.remove("content-length");
      build_header_list();
    }
  }

  // Runs the transfer until `ready()` holds or it ends, sleeping in
  // curl_multi_poll between steps. A stop request wakes the poll at once.
  // For a moment first it looks without sleeping (`kAwakeFor`).
  template <class Ready>
  void drive(Ready ready, std::optional<Clock::time_point> deadline, WaitLimit limit, WaitPhase phase,
             const std::stop_token& stop) {
    CURLM* multi = handles_.multi;
    std::stop_callback wake(stop, [multi] { curl().multi_wakeup(multi); });
    std::optional<task::Look> look(std::in_place, kAwakeFor[static_cast<std::size_t>(phase)]);
    for (;;) {
      if (stop.stop_requested()) throw cancelled_error();
      perform();
      if (ready() || done_) return;
      if (phase == WaitPhase::ResponseHead && on_sent_ && request_sent()) {
        const Clock::time_point began = Clock::now();
        run_on_sent();
        const Clock::time_point ended = Clock::now();
        // The caller's work is not the server's time: the wait's limit and
        // its moment of looks are counted without it.
        if (deadline) *deadline += ended - began;
        look.emplace(kAwakeFor[static_cast<std::size_t>(phase)]);
        continue;
      }
      // A look gives way between glances: whoever this thread just woke may
      // have been queued on its processor, such as the server the request
      // went to when it runs on this machine.
      if (look->again()) {
        CURLMcode rc = curl().multi_poll(multi, nullptr, 0, 0, nullptr);
        if (rc != CURLM_OK) throw Error(curl().multi_strerror(rc), TransportError(CURLE_RECV_ERROR));
        continue;
      }
      long long wait_ms = kMaxPollMs;
      if (deadline) {
        Clock::time_point now = Clock::now();
        if (now >= *deadline) throw timeout_error(phase, limit.value_or(Clock::duration::zero()));
        wait_ms = std::min<long long>(kMaxPollMs,
                                      std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
      }
      CURLMcode rc = curl().multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
      if (rc != CURLM_OK) throw Error(curl().multi_strerror(rc), TransportError(CURLE_RECV_ERROR));
    }
  }

  // Whether the request's body has gone out in full (its head goes first).
  bool request_sent() const {
    curl_off_t sent = 0;
    if (curl().easy_getinfo(handles_.easy, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return false;
    return sent >= static_cast<curl_off_t>(body_.size());
  }

  void run_on_sent() noexcept {
    if (!on_sent_) return;
    const std::function<void()> work = std::exchange(on_sent_, nullptr);
    try {
      work();
    } catch (...) {
      log::best_effort_failed("kelvane::http", "run the work awaiting an answer");
    }
  }

  void perform() {
    int running = 0;
    CURLMcode rc = curl().multi_perform(handles_.multi, &running);
    if (rc != CURLM_OK) throw Error(curl().multi_strerror(rc), TransportError(CURLE_RECV_ERROR));
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(handles_.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles_.easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  void resume() {
    if (!paused_ || !attached_) return;
    paused_ = false;
    // May hand over the data held back at once, through on_body.
    curl().easy_pause(handles_.easy, CURLPAUSE_CONT);
  }

  Error transport_error() const {
    std::string text = errbuf_[0] != '\0' ? std::string(errbuf_.data()) : curl().easy_strerror(result_);
    return Error(std::move(text), TransportError(result_));
  }

  void header_line(std::string_view line) {
    if (head_complete_) return;  // trailers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after 1xx, or the first one): forget the last.
      headers_.clear();
      status_ = 0;
      std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        int value = 0;
        for (char c : code) {
          if (c < '0' || c > '9') {
            value = 0;
            break;
          }
          value = value * 10 + (c - '0');
        }
        if (code.size() == 3) status_ = value;
      }
      return;
    }
    if (line.empty()) {
      if (status_ >= 200) head_complete_ = true;
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') return;  // obsolete line folding
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers_.add(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->pending_.size() >= kMaxPending) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending_.append(data, size * count);
    return size * count;
  }

  std::shared_ptr<Pool> owner_;
  CurlPool* pool_;
  Handles handles_;
  bool attached_ = false;

  std::string method_;
  std::string url_;
  Headers request_headers_;
  std::string body_;
  std::function<void()> on_sent_;
  std::unique_ptr<curl_slist, SlistDeleter> header_list_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};

  int status_ = 0;
  Headers headers_;
  bool head_complete_ = false;
  std::string pending_;
  bool paused_ = false;
  bool done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace detail

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions options) : pool_(std::make_shared<detail::Pool>(options)) {}

ResponseStream Client::open(Request request, WaitLimit head_wait, std::stop_token stop) const {
  if (!is_token(request.method)) throw Error(fmt::format("invalid HTTP method `{}`", request.method));
  for (const auto& [name, value] : request.headers.fields()) {
    // The value is never shown: it may be a key.
    if (!is_token(name) || !is_field_value(value))
      throw Error(fmt::format("invalid header field `{}`", name));
  }
  auto transfer = std::make_unique<detail::Transfer>(pool_, std::move(request));
  transfer->open(head_wait, stop);
  return ResponseStream(std::move(transfer));
}

Response Client::send(Request request, WaitLimit head_wait, std::stop_token stop) const {
  ResponseStream stream = open(std::move(request), head_wait, stop);
  Response response;
  response.body = stream.read_to_end(kNoLimit, stop);
  response.status = stream.status();
  response.headers = stream.headers();
  response.url = stream.url();
  return response;
}

ResponseStream::ResponseStream(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const { return transfer_->status(); }
const Headers& ResponseStream::headers() const { return transfer_->headers(); }
const std::string& ResponseStream::url() const { return transfer_->url(); }
bool ResponseStream::finished() const { return transfer_->finished(); }

std::optional<std::string> ResponseStream::next_piece(WaitLimit wait, std::stop_token stop) {
  return transfer_->next_piece(wait, stop);
}

std::string ResponseStream::read_to_end(WaitLimit piece_wait, std::stop_token stop) {
  std::string body;
  while (std::optional<std::string> piece = transfer_->next_piece(piece_wait, stop)) body += *piece;
  return body;
}

}  // namespace kelvane::http
