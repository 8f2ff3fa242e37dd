#include "http_server/response.hpp"

#include "json/nlohmann_bridge.hpp"

namespace kelvane::http_server {
namespace {

void append_sse_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += '\n';
}

}  // namespace

std::string format_sse_event(const SseEvent& event) {
  std::string out;
  if (event.event) append_sse_field(out, "event", *event.event);
  if (event.id) append_sse_field(out, "id", *event.id);
  // A reader ends a line at CR, LF or CR LF: each line of the data gets its
  // own field so that none of them is taken for a field of its own.
  std::string_view data = event.data;
  while (true) {
    std::size_t brk = data.find_first_of("\r\n");
    append_sse_field(out, "data", data.substr(0, brk));
    if (brk == std::string_view::npos) break;
    std::size_t next = brk + 1;
    if (data[brk] == '\r' && next < data.size() && data[next] == '\n') ++next;
    data.remove_prefix(next);
  }
  out += '\n';
  return out;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, const nlohmann::json& value) {
  return text(status, kelvane::json::dump_compact(value), "application/json");
}

Response Response::event_stream(std::function<void(EventSender)> start) {
  Response r;
  r.status = 200;
  r.headers.add("content-type", "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  r.stream = std::move(start);
  return r;
}

}  // namespace kelvane::http_server
