/*
 * Turns a request into a handler's inputs and a handler's result or failure into an answer. Input
 * readers throw `InputRefused`, answered as plain text, while a failed step, a failed bearer check
 * and other errors become a JSON object with an "error" member. Both the query and the body are
 * checked in stages, so the first stage that fails decides the status. JSON values pass through
 * one sorting step before they are written, which keeps the key order of answers fixed.
 */
#include "daemon/server/handler_frame.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "error/error.hpp"
#include "http_server/constant_time.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace kelvane::daemon {
namespace {

constexpr std::string_view kBadToken = "missing or invalid bearer token";

// Read as unsigned, so bytes from 0x80 up exceed 0x7E and fail rather than turning negative. An
// empty value passes.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "application/json", or any "application/<x>+json", parameters allowed.
bool is_json_content_type(std::string_view value) {
  // Without a ';', find gives npos and the whole value is kept. "Application/JSON ; charset=utf-8"
  // becomes "application/json" after trimming and lowering.
  std::string mime(trim_blanks(value.substr(0, value.find(';'))));
  for (char& c : mime) c = ascii_lower(c);
  constexpr std::string_view prefix = "application/";
  if (mime.rfind(prefix, 0) != 0) return false;
  const std::string_view subtype = std::string_view(mime).substr(prefix.size());
  // The size test demands something before the suffix: "application/+json" has a subtype of
  // exactly 5 characters and is refused.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

/// Puts the members of every object in `v` in ascending byte order of their
/// keys, keeping only the last of those with the same key.
void sort_members(json::Value& v) {
  if (v.is_array()) {
    for (json::Value& e : v.as_array()) sort_members(e);
    return;
  }
  if (!v.is_object()) return;
  json::Object& members = v.as_object();
  for (json::Member& m : members) sort_members(m.value);
  // Stability matters: equal keys stay in their given order, so the last of each run is the later
  // value. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and ends as a:2, b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  json::Object kept;
  kept.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Looks only ahead, since members before i may already have been moved from.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    kept.push_back(std::move(members[i]));
  }
  members = std::move(kept);
}

[[noreturn]] void refuse_query(const std::string& message) {
  throw InputRefused(400, "Failed to read the query string: " + message);
}

template <class N>
std::optional<N> query_number(const std::string* raw, std::string_view key, std::string_view kind) {
  // Null means the key is absent, which is allowed; a key present with an empty value is refused
  // below.
  if (!raw) return std::nullopt;
  N value{};
  const char* first = raw->data();
  const char* last = first + raw->size();
  // from_chars would take a '+' neither way; it does take a '-' for a signed
  // type, which is what a signed number allows.
  auto [end, ec] = std::from_chars(first, last, value);
  // The end test catches trailing text such as "12x", and the error code catches values out of
  // range or a '-' given for an unsigned type.
  if (raw->empty() || ec != std::errc{} || end != last) {
    refuse_query("invalid " + std::string(kind) + " for `" + std::string(key) + "`: \"" + *raw + "\"");
  }
  return value;
}

}  // namespace

InputRefused::InputRefused(int status, std::string message) : status_(status), message_(std::move(message)) {}

Response InputRefused::response() const { return Response::text(status_, message_); }

std::optional<Response> auth_failed(const DaemonState& state, const http::Headers& headers) {
  const std::optional<std::string_view> presented = headers.find("authorization");
  // A missing header, an unprintable one and a wrong token all end in the same 401, so the answer
  // doesn't tell which it was.
  if (presented && is_header_text(*presented)) {
    const std::string expected = "Bearer " + *state.token;
    if (http_server::constant_time_equal(*presented, expected)) return std::nullopt;
  }
  return error_response(401, kBadToken);
}

StepFailed::StepFailed(int status, std::string message) : status_(status), message_(std::move(message)) {}

Response StepFailed::response() const { return error_response(status_, message_); }

Response error_response(int status, const std::exception& error) {
  return error_response(status, error.what());
}

Response error_response(int status, std::string_view message) {
  Response answer = value_answer(json::Object{{"error", std::string(message)}});
  answer.status = status;
  return answer;
}

Response json_answer(const nlohmann::json& value) { return Response::json(200, value); }

Response value_answer(json::Value value) {
  // The value is this function's own, so it can be reordered in place; it must be sorted before
  // the text is written.
  sort_members(value);
  std::string body;
  json::append_value(body, value);
  return Response::text(200, std::move(body), "application/json");
}

PathId PathId::take(const Request& request) { return PathId{std::string(request.path_param("id"))}; }

namespace detail {

json::Value written_value(std::string_view text) {
  json::ParseOptions options;
  // The largest size_t, so nesting accepted by the writer is not refused on reading back. Request
  // bodies keep the parser's default options instead.
  options.max_depth = static_cast<std::size_t>(-1);
  return json::parse(text, options);
}

json::Value json_body_value(const Request& request) {
  const std::optional<std::string_view> type = request.headers.find("content-type");
  if (!type || !is_json_content_type(*type)) {
    throw InputRefused(415, "Expected request with `Content-Type: application/json`");
  }
  try {
    return json::parse(request.body);
  } catch (const json::ReadError& e) {
    throw InputRefused(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
}

void refuse_body_shape(const json::ReadError& error) {
  throw InputRefused(
      422, std::string("Failed to deserialize the JSON body into the target type: ") + error.what());
}

}  // namespace detail

QueryInput::QueryInput(const Request& request) {
  try {
    // Only an `Error` becomes a 400 here; another exception type passes through unchanged.
    pairs_ = request.query_pairs();
  } catch (const Error& e) {
    refuse_query(e.what());
  }
}

// The pointer leads into `pairs_`, so it is good only while this object lives. The scan goes on
// after a match to find duplicates: "a=1&a=2" is refused, but only once "a" is asked for.
const std::string* QueryInput::find(std::string_view key) const {
  const std::string* found = nullptr;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (found) refuse_query("duplicate field `" + std::string(key) + "`");
    found = &v;
  }
  return found;
}

std::string QueryInput::required_text(std::string_view key) const {
  const std::string* raw = find(key);
  // `refuse_query` never returns, so the dereference below always has a value. An empty value
  // counts as present.
  if (!raw) refuse_query("missing field `" + std::string(key) + "`");
  return *raw;
}

std::optional<std::string> QueryInput::text(std::string_view key) const {
  const std::string* raw = find(key);
  if (!raw) return std::nullopt;
  return *raw;
}

std::optional<std::uint64_t> QueryInput::unsigned_number(std::string_view key) const {
  return query_number<std::uint64_t>(find(key), key, "number");
}

std::optional<std::int64_t> QueryInput::signed_number(std::string_view key) const {
  return query_number<std::int64_t>(find(key), key, "number");
}

std::optional<bool> QueryInput::boolean(std::string_view key) const {
  const std::string* raw = find(key);
  if (!raw) return std::nullopt;
  // The match is exact: "True", "1" and an empty value are all refused.
  if (*raw == "true") return true;
  if (*raw == "false") return false;
  refuse_query("invalid boolean for `" + std::string(key) + "`: \"" + *raw + "\"");
}

}  // namespace kelvane::daemon
