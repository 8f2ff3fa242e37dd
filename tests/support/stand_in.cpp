#include "support/stand_in.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "client/service_catalog.hpp"

namespace kelvane::testing {

namespace {

std::string route_key(std::string_view method, std::string_view path) {
  std::string key(method);
  key += ' ';
  key += path;
  return key;
}

// Ports whose digits hold "401" or "403" would make timeout texts that name
// the URL look like authentication failures to the program.
bool is_confusing_port(int port) {
  // Looks for the digits anywhere in the number: 40123 and 54031 are both rejected, while 41003
  // passes.
  std::string digits = std::to_string(port);
  return digits.find("401") != std::string::npos || digits.find("403") != std::string::npos;
}

// Why a strict service refuses a chat request's messages, if it does: as
// OpenAI's, it takes tool messages only in the run right after an assistant
// message with tool calls, each answering one of those calls, and every one
// of those calls answered there.
std::optional<std::string> unpaired_tool_messages(const std::string& body) {
  // Parsing without exceptions turns a malformed body into a value that is not an object, so such
  // a request passes this check and goes on to its scripted reply.
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array())
    return std::nullopt;
  // Ids of the latest assistant message's calls that still lack an answer. With calls a and b, a
  // tool message for a leaves only b here; a user message coming next is then refused with b
  // named.
  std::vector<std::string> unanswered;
  bool in_run = false;
  const auto unanswered_refusal = [&] {
    std::string ids;
    for (const std::string& id : unanswered) ids += (ids.empty() ? "" : ", ") + id;
    return "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
           "'tool_call_id'. The following tool_call_ids did not have response messages: " +
           ids;
  };
  for (const nlohmann::json& message : request["messages"]) {
    if (!message.is_object()) continue;
    const std::string role = message.value("role", "");
    if (role == "tool") {
      const std::string id = message.value("tool_call_id", "");
      const auto answered = std::find(unanswered.begin(), unanswered.end(), id);
      // Each answer removes its id, so a second tool message for the same call finds nothing and
      // is refused too.
      if (!in_run || answered == unanswered.end())
        return "Invalid parameter: messages with role 'tool' must be a response to a preceding message with "
               "'tool_calls'.";
      unanswered.erase(answered);
      continue;
    }
    // Any message that is not a tool message closes the run, so leftover ids must be reported
    // before the state is set up for the next run.
    if (!unanswered.empty()) return unanswered_refusal();
    in_run = false;
    const auto calls = message.find("tool_calls");
    if (role != "assistant" || calls == message.end() || !calls->is_array() || calls->empty()) continue;
    in_run = true;
    for (const nlohmann::json& call : *calls) {
      // A call without an id is kept as an empty one, which a tool message without a
      // "tool_call_id" then answers.
      unanswered.push_back(call.is_object() ? call.value("id", "") : "");
    }
  }
  // The end of the list closes a run just as another message would.
  if (!unanswered.empty()) return unanswered_refusal();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  if (auto value = headers.find(name)) return std::string(*value);
  return std::nullopt;
}

// With a repeated parameter the first value wins; read `params` directly to see the others.
std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

Reply Reply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

Reply Reply::json(int status, const nlohmann::json& body) { return json(status, body.dump()); }

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status_ = status;
  r.body_ = std::move(body);
  r.content_type_ = std::move(content_type);
  return r;
}

// Leaving both body and content type empty makes `dispatch` skip setting any content.
Reply Reply::status(int status) { return text(status, "", ""); }

Reply Reply::sse(std::vector<BodyStep> steps) { return stream(200, "text/event-stream", std::move(steps)); }

Reply Reply::stream(int status, std::string content_type, std::vector<BodyStep> steps) {
  Reply r;
  r.status_ = status;
  r.content_type_ = std::move(content_type);
  r.streamed_ = true;
  r.steps_ = std::move(steps);
  return r;
}

// Expands the body into a pause and a one-byte piece per character: "abc" at 10 ms gives six steps
// and takes about 30 ms. The pauses run in the body provider, so they come on top of any head
// delay.
Reply Reply::drip(int status, std::string content_type, std::string_view body,
                  std::chrono::milliseconds every) {
  std::vector<BodyStep> steps;
  steps.reserve(2 * body.size());
  for (const char c : body) {
    steps.emplace_back(Pause{every});
    steps.emplace_back(std::string(1, c));
  }
  return stream(status, std::move(content_type), std::move(steps));
}

Reply Reply::redirect(int status, std::string location) {
  Reply r = Reply::status(status);
  r.header("Location", std::move(location));
  return r;
}

// Appends without looking for an earlier header of the same name; they are applied in this order
// when the reply is sent.
Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::delay_head(std::chrono::milliseconds d) {
  head_delay_ = d;
  return *this;
}

Route& Route::reply(Reply r) {
  // Server threads read the routes while a script may still be growing, hence the lock. The route
  // is looked up by key on every call instead of being held by reference, so a `Route` stays
  // usable after `reset` erased its entry.
  std::lock_guard lock(owner_->mutex_);
  owner_->routes_[key_].entries.push_back({std::move(r), nullptr});
  return *this;
}

Route& Route::handle(ReplyFunction f) {
  std::lock_guard lock(owner_->mutex_);
  // An entry holds either a fixed reply or a function; `next_reply` tells them apart by whether
  // `fixed` is set.
  owner_->routes_[key_].entries.push_back({std::nullopt, std::move(f)});
  return *this;
}

Route& Route::header(std::string name, std::string value) {
  std::lock_guard lock(owner_->mutex_);
  auto& entries = owner_->routes_[key_].entries;
  // An entry queued by `handle` has no fixed reply to change, so it is rejected like an empty
  // queue; such a function must set headers on the reply it returns.
  if (entries.empty() || !entries.back().fixed)
    throw std::logic_error("header() needs a queued reply before it");
  entries.back().fixed->header(std::move(name), std::move(value));
  return *this;
}

Route& Route::delay_head(std::chrono::milliseconds d) {
  std::lock_guard lock(owner_->mutex_);
  auto& entries = owner_->routes_[key_].entries;
  if (entries.empty() || !entries.back().fixed)
    throw std::logic_error("delay_head() needs a queued reply before it");
  entries.back().fixed->delay_head(d);
  return *this;
}

namespace {

// Runs the accept loop of a bound server on its own thread, returning once
// it runs: `Server::stop` does nothing to a server that is not running yet.
std::thread start_listening(httplib::Server& server) {
  // The thread keeps a reference to the server, so the server must outlive it: join the returned
  // thread before destroying the server.
  std::thread listener([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return listener;
}

// Shuts down this process's connections accepted on `port`. A server
// thread that waits on an idle kept-alive connection notices the stop only
// at the end of its keep-alive time (a second); the clients under test keep
// their connections in a pool, so without this every stop took that second.
// Only sockets whose own port is the listener's are touched: nothing else
// can be bound to it.
void shut_down_accepted_connections(int port) {
  // With the error code, a directory that can't be opened yields an empty loop instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in own{};
    socklen_t own_size = sizeof own;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    // Descriptors that are not sockets fail the first call, and the client ends of these
    // connections have another local port. The listening socket has no peer, so the last call
    // leaves it out. What remains is shut down but not closed, because the descriptor still
    // belongs to the server thread using it.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 || own.sin_family != AF_INET ||
        ntohs(own.sin_port) != port ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

StandIn::StandIn() {
  for (int attempt = 0; attempt < 20 && !server_; ++attempt) {
    auto server = std::make_unique<httplib::Server>();
    int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("stand-in service could not bind a port");
    if (is_confusing_port(port)) {
      // The server has to be running for `stop` to take effect, so a rejected one is started
      // briefly just to be stopped before the next attempt.
      std::thread listener = start_listening(*server);
      server->stop();
      listener.join();
      continue;
    }
    server_ = std::move(server);
    port_ = port;
  }
  if (!server_) throw std::runtime_error("stand-in service found no usable port");
  serve();
}

StandIn::StandIn(int port) {
  auto server = std::make_unique<httplib::Server>();
  if (!server->bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("stand-in service could not bind port " + std::to_string(port));
  }
  server_ = std::move(server);
  port_ = port;
  serve();
}

// Needs `server_` and `port_` already set, since `base_url` is built from the port. Handlers are
// registered before listening starts, so the first request already finds them.
void StandIn::serve() {
  // What this process learned of an earlier server on this port is not
  // this one's.
  client::forget_service(base_url());
  server_->set_tcp_nodelay(true);
  // Idle kept-alive connections hold a server thread; keep that short.
  server_->set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  listener_ = start_listening(*server_);
}

StandIn::~StandIn() { stop(); }

// The flag is set under the mutex so that a waiter can't check it, miss the notification and then
// sleep on. Handlers in a scripted wait must wake before the join, or it would last as long as
// their pauses. A second call is harmless: the listener is no longer joinable, which is why the
// destructor can call this after a test did.
void StandIn::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (server_) {
    server_->stop();
    shut_down_accepted_connections(port_);
  }
  if (listener_.joinable()) listener_.join();
}

std::string StandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

Route StandIn::on(std::string method, std::string path) {
  std::string key = route_key(method, path);
  {
    std::lock_guard lock(mutex_);
    // Creates an empty route if there is none and keeps an existing one, so calling `on` again
    // appends to the same script. A route without replies is passed over when answering.
    routes_[key];
  }
  return Route(this, std::move(key));
}

void StandIn::reset(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  // The position in the script goes with the replies, so a new script starts at its first one.
  // Recorded requests stay.
  routes_.erase(route_key(std::string(method), std::string(path)));
}

std::vector<RecordedRequest> StandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> StandIn::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t StandIn::count(std::string_view method, std::string_view path) const {
  return requests_to(method, path).size();
}

bool StandIn::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool StandIn::wait_for_requests_to(std::string_view method, std::string_view path, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Requests are never removed from the record, so the matching count only grows. Stopping also
  // ends the wait, and the check after it, made with the lock still held, turns that into false
  // even if enough requests had arrived.
  return changed_.wait_for(lock, timeout, [&] {
    const auto matching = std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
      return r.method == method && r.path == path;
    });
    return stopping_ || static_cast<std::size_t>(matching) >= n;
  }) && !stopping_;
}

bool StandIn::sleep_unless_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // Arriving requests notify the same condition variable; the predicate makes the sleep continue
  // through those wake-ups. `wait_for` returns the flag's value, so a full sleep gives true.
  return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

std::optional<Reply> StandIn::next_reply(const RecordedRequest& request) {
  ReplyFunction compute;
  {
    std::lock_guard lock(mutex_);
    RouteState* route = nullptr;
    auto exact = routes_.find(route_key(request.method, request.path));
    // An exact route with nothing queued doesn't count as a match, so a prefix route can still
    // answer.
    if (exact != routes_.end() && !exact->second.entries.empty()) {
      route = &exact->second;
    } else {
      // The longest matching "prefix*" route.
      std::size_t best = 0;
      std::string key = route_key(request.method, request.path);
      for (auto& [pattern, state] : routes_) {
        if (pattern.empty() || pattern.back() != '*' || state.entries.empty()) continue;
        std::string_view prefix(pattern.data(), pattern.size() - 1);
        if (key.starts_with(prefix) && prefix.size() >= best) {
          best = prefix.size();
          route = &state;
        }
      }
    }
    if (route == nullptr) return std::nullopt;
    // With three replies the indexes run 0, 1, 2, 2, 2. `next` stops at 3, one past the end, so a
    // reply queued later is served next instead of another repeat. The route is known to have
    // entries here, so the subtraction can't wrap.
    std::size_t index = std::min(route->next, route->entries.size() - 1);
    if (route->next < route->entries.size()) ++route->next;
    const Entry& entry = route->entries[index];
    if (entry.fixed) return entry.fixed;
    compute = entry.compute;
  }
  // Runs on a copy and without the lock: the function may call `requests` or
  // `wait_for_requests_to`, which take the same non-recursive mutex, and it may block while other
  // requests are served.
  return compute(request);
}

void StandIn::dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  std::string_view target = req.target;
  // Splits at the first question mark only: "/a?x=1?y" gives path "/a" and query "x=1?y".
  std::size_t question = target.find('?');
  record.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) record.query = std::string(target.substr(question + 1));
  for (const auto& [key, value] : req.params) record.params.emplace_back(key, value);
  for (const auto& [key, value] : req.headers) {
    // httplib adds these itself; they were not sent by the client.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
    record.headers.add(key, value);
  }
  record.body = req.body;
  record.remote_port = req.remote_port;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any answer is chosen, so refused, delayed and unmatched requests are visible
    // to waiting tests as well.
    requests_.push_back(record);
  }
  changed_.notify_all();

  // Every test's chat requests meet a strict service's rule on tool
  // messages; a refused one uses up no scripted reply.
  if (record.method == "POST" && record.path.ends_with("/chat/completions")) {
    if (std::optional<std::string> refusal = unpaired_tool_messages(record.body)) {
      const nlohmann::json body = {{"error",
                                    {{"message", *refusal},
                                     {"type", "invalid_request_error"},
                                     {"param", "messages"},
                                     {"code", nullptr}}}};
      res.status = 400;
      res.set_content(body.dump(), "application/json");
      return;
    }
  }

  // The refusal comes first because `next_reply` advances the script; a refused request must leave
  // it where it was.
  std::optional<Reply> reply = openai_refusal(record);
  if (!reply) reply = next_reply(record);
  if (!reply) {
    nlohmann::json body = {
        {"error", {{"message", "no scripted answer for " + record.method + " " + record.path}}}};
    res.status = 404;
    res.set_content(body.dump(), "application/json");
    return;
  }
  // The response goes out after this handler returns, so sleeping here holds back the head. A stop
  // during the delay gives 503 in place of the scripted reply.
  if (reply->head_delay_.count() > 0 && !sleep_unless_stopped(reply->head_delay_)) {
    res.status = 503;
    return;
  }
  res.status = reply->status_;
  for (const auto& [name, value] : reply->headers_) res.set_header(name, value);
  if (!reply->streamed_) {
    if (!reply->body_.empty() || !reply->content_type_.empty())
      res.set_content(reply->body_, reply->content_type_);
    return;
  }
  // The provider runs after `dispatch` has returned and its local reply is gone, so the steps are
  // shared with the lambda. Moving them out is fine because `reply` is this request's own copy of
  // the script entry.
  auto steps = std::make_shared<std::vector<BodyStep>>(std::move(reply->steps_));
  res.set_chunked_content_provider(reply->content_type_, [this, steps](std::size_t, httplib::DataSink& sink) {
    for (const BodyStep& step : *steps) {
      if (const auto* bytes = std::get_if<std::string>(&step)) {
        // Empty pieces are skipped because a zero-length chunk marks the end of a chunked body. A
        // failed write, such as to a client that has gone, abandons the remaining steps.
        if (!bytes->empty() && !sink.write(bytes->data(), bytes->size())) return false;
      } else if (const auto* p = std::get_if<Pause>(&step)) {
        if (!sleep_unless_stopped(p->duration)) return false;
      } else {
        return false;  // DropConnection: end without the closing chunk
      }
    }
    // Reached only after every step succeeded; this ends the body properly.
    sink.done();
    return true;
  });
}

// --- Refusing chat parameters as OpenAI does ---------------------------------

void StandIn::refuse_chat_parameters_like_openai() {
  std::lock_guard lock(mutex_);
  refuse_like_openai_ = true;
}

// The checks run in a fixed order and the first hit answers: a body with both "max_tokens" and
// "temperature" 0.5 is refused for "max_tokens" alone. The lock covers just the flag, as the rest
// reads only the request.
std::optional<Reply> StandIn::openai_refusal(const RecordedRequest& request) const {
  {
    std::lock_guard lock(mutex_);
    if (!refuse_like_openai_) return std::nullopt;
  }
  if (request.method != "POST" || request.path != "/v1/chat/completions") return std::nullopt;
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto refuse = [](std::string message, std::string param, nlohmann::json code) {
    return Reply::json(400, nlohmann::json{{"error",
                                            {{"message", std::move(message)},
                                             {"type", "invalid_request_error"},
                                             {"param", std::move(param)},
                                             {"code", std::move(code)}}}});
  };
  if (const auto metadata = body.find("metadata"); metadata != body.end()) {
    // A missing "store" counts as false, so metadata without it is refused before its values are
    // looked at.
    if (body.value("store", false) != true) {
      return refuse("The 'metadata' parameter is only allowed when 'store' is enabled.", "metadata", nullptr);
    }
    // With "store" true, metadata {"n": 3} is refused with the parameter "metadata.n" and "an
    // integer" in the message; an empty object passes.
    for (const auto& [key, value] : metadata->items()) {
      if (value.is_string()) continue;
      const std::string found = value.is_boolean()  ? "a boolean"
                                : value.is_number() ? "an integer"
                                                    : "an object";
      return refuse(
          "Invalid type for 'metadata." + key + "': expected a string, but got " + found + " instead.",
          "metadata." + key, "invalid_type");
    }
  }
  if (body.contains("max_tokens")) {
    return refuse(
        "Unsupported parameter: 'max_tokens' is not supported with this model. Use "
        "'max_completion_tokens' instead.",
        "max_tokens", "unsupported_parameter");
  }
  // Both 1 and 1.0 pass. The type is tested first because reading a string as a double would
  // throw; the string "1" is therefore refused, quoted in the message as `dump` prints it.
  if (const auto temperature = body.find("temperature");
      temperature != body.end() && !(temperature->is_number() && temperature->get<double>() == 1.0)) {
    return refuse("Unsupported value: 'temperature' does not support " + temperature->dump() +
                      " with this model. Only the default (1) value is supported.",
                  "temperature", "unsupported_value");
  }
  if (body.contains("parallel_tool_calls")) {
    return refuse("Unsupported parameter: 'parallel_tool_calls' is not supported with this model.",
                  "parallel_tool_calls", "unsupported_parameter");
  }
  return std::nullopt;
}

}  // namespace kelvane::testing
