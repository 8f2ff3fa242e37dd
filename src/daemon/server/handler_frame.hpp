#pragma once
// What a daemon handler is given and how it answers. A handler is a function
// of the shared state and of its inputs, one parameter each, in the order
// the request is read (path id, then query or JSON body); it does only its
// own step and answers JSON:
//
//   Response get_thing(const DaemonState& state, const PathId& path) {
//     return value_answer(...);
//   }
//
// The route table (routes.hpp) takes the inputs in the order of the
// parameters, each of which may be refused with the framework's own
// plain-text client error (`InputRefused`), then runs the bearer check
// where the route asks for it, then calls the handler; so a malformed
// request never reaches the bearer check. An exception out of the handler is
// answered {"error": its outermost message} with the route's failure status,
// or with the status of the step that `failing_with` ran.
//
// An input is `PathId`, `JsonBody<T>`, or a type of the handler's own with a
// static `take(const Request&)` (a query, read through `QueryInput`).
//
// An answer is built as a `json::Value` (`value_answer`, records through
// `record_fields` and `record_list`) or, by a handler that holds nlohmann
// values anyway, as one of those (`json_answer`). Both write the same bytes
// for the same value; only the second needs the whole JSON library, which
// is what a handler unit costs most to compile.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/daemon_state.hpp"
#include "http/headers.hpp"
#include "http_server/request.hpp"
#include "http_server/response.hpp"
#include "json/read_error.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

// Names of the project's JSON layer are written in full here: a source that
// says `using nlohmann::json;` in this namespace, merged into one batch with
// others, would otherwise turn `json::` below into the library's type.
namespace kelvane::daemon {

using http_server::Request;
using http_server::Response;

/// The framework's refusal of a handler's input: its answer goes out as is.
class InputRefused : public std::exception {
 public:
  InputRefused(int status, std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  /// The plain-text answer: the status and the message.
  Response response() const;

 private:
  int status_;
  std::string message_;
};

/// The bearer check, run by the route table for the routes that ask for it.
/// Nothing when the first "authorization" header is exactly "Bearer " and the
/// token (compared in constant time, nothing trimmed); otherwise the 401
/// answer {"error":"missing or invalid bearer token"}. A value holding a byte
/// other than a tab or visible ASCII never matches.
std::optional<Response> auth_failed(const DaemonState& state, const http::Headers& headers);

/// {"error": message} with `status`. For an `Error`, the message is its
/// outermost context only, never the causes below it.
Response error_response(int status, const std::exception& error);
Response error_response(int status, std::string_view message);

/// The failure of a handler's step that is answered with a status of its own
/// rather than the route's.
class StepFailed : public std::exception {
 public:
  StepFailed(int status, std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  /// {"error": message} with the step's status.
  Response response() const;

 private:
  int status_;
  std::string message_;
};

/// Runs `step`; an exception out of it is answered {"error": its outermost
/// message} with `status`.
template <class F>
decltype(auto) failing_with(int status, F&& step);

/// A 200 answer holding `value` (objects with their keys in byte order).
Response json_answer(const nlohmann::json& value);
/// A 200 answer holding `value`, written as `json_answer` writes it: the
/// keys of every object in ascending byte order, of a key given twice the
/// later value.
Response value_answer(kelvane::json::Value value);

/// The record's fields as a value (nested records included), read back
/// from its JSON writer's text.
template <kelvane::json::Record R>
kelvane::json::Value record_fields(const R& record);
/// The records as an array of `record_fields`.
template <kelvane::json::Record R>
kelvane::json::Value record_list(const std::vector<R>& records);

/// The decoded "{id}" segment. The router has already refused a segment that
/// decodes to a '/', a NUL byte or text that is not UTF-8.
struct PathId {
  std::string id;
  static PathId take(const Request& request);
};

/// The body read as the record `T`. Refuses, in this order: a content type
/// other than JSON (415), a body that is not JSON text (400), and JSON that
/// does not fit the record, a duplicate key included (422).
template <kelvane::json::Record T>
T json_body(const Request& request);

/// The body as an input: the record `T` read by `json_body`, its fields
/// reached as the input's own.
template <kelvane::json::Record T>
struct JsonBody : T {
  static JsonBody take(const Request& request) { return JsonBody{json_body<T>(request)}; }
};

/// The query string, read key by key. Unknown keys are ignored; a key that
/// is read and occurs twice, a missing required key and a value that does not
/// parse are refused with 400, as is a malformed escape.
class QueryInput {
 public:
  explicit QueryInput(const Request& request);

  std::string required_text(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;
  /// Decimal digits only, within range.
  std::optional<std::uint64_t> unsigned_number(std::string_view key) const;
  /// An optional '-' then decimal digits, within range.
  std::optional<std::int64_t> signed_number(std::string_view key) const;
  /// "true" or "false".
  std::optional<bool> boolean(std::string_view key) const;

 private:
  const std::string* find(std::string_view key) const;
  http_server::QueryPairs pairs_;
};

// --- Implementation ---

template <class F>
decltype(auto) failing_with(int status, F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (const std::exception& e) {
    throw StepFailed(status, e.what());
  }
}

namespace detail {
/// Checks the content type and parses the body; refuses as `json_body`.
kelvane::json::Value json_body_value(const Request& request);
[[noreturn]] void refuse_body_shape(const kelvane::json::ReadError& error);
/// The value of a JSON text this program wrote, read without a depth limit.
kelvane::json::Value written_value(std::string_view text);
}  // namespace detail

template <kelvane::json::Record R>
kelvane::json::Value record_fields(const R& record) {
  return detail::written_value(kelvane::json::write_record(record));
}

template <kelvane::json::Record R>
kelvane::json::Value record_list(const std::vector<R>& records) {
  kelvane::json::Array out;
  out.reserve(records.size());
  for (const R& record : records) out.push_back(record_fields(record));
  return kelvane::json::Value(std::move(out));
}

template <kelvane::json::Record T>
T json_body(const Request& request) {
  kelvane::json::Value value = detail::json_body_value(request);
  try {
    return kelvane::json::read_record<T>(std::move(value));
  } catch (const kelvane::json::ReadError& e) {
    detail::refuse_body_shape(e);
  }
}

}  // namespace kelvane::daemon
