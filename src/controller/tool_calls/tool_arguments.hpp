#pragma once
// The arguments of the tools the controller runs itself, read from the
// parsed arguments of a call (a JSON value, so object keys come in ascending
// byte order and a repeated key has already collapsed):
//
//   keys exact, undeclared keys skipped; the first missing required field
//   (declaration order) fails with "missing field `k`"; null means absent
//   for optional fields only; the array form gives the fields in declaration
//   order and may stop after the last required one (too short: "invalid
//   length N, expected struct X with M elements"; too long: "invalid length
//   N, expected fewer elements in array"); counts are non-negative integers
//   ("usize" in messages); `kind` and `mode` only as their names in a JSON
//   string, so that what a gate reads as "command_output" is exactly what
//   the tool will run.
//
// A failure is a `json::ReadError` carrying the message alone. Callers put
// their own context above it (`R::failure_context` for the four tools that
// report unreadable arguments as a refused call).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "context/context_handle_kind.hpp"
#include "controller/tool_calls/structured_result.hpp"
#include "error/error.hpp"
#include "json/data.hpp"
#include "json/record.hpp"
#include "session/record/event_records.hpp"

namespace kelvane::controller {

namespace detail {

/// Counts the tools take; named as the unsigned size type.
inline constexpr json::IntCodec<std::uint64_t> kCountCodec{"usize"};
inline constexpr json::OptionalCodec<std::uint64_t, json::IntCodec<std::uint64_t>> kOptionalCountCodec{
    kCountCodec};

template <class E>
using NameOnlyCodec = json::EnumCodec<E, json::EnumForm::Name>;

inline constexpr std::string_view kOverlong = "fewer elements in array";

}  // namespace detail

struct SuggestMemoryArgs {
  /// The tool offers "user" and "memory"; the store judges the value.
  std::string target;
  std::string content;
  std::optional<std::string> reason;

  bool operator==(const SuggestMemoryArgs&) const = default;

  static constexpr std::string_view failure_context = "parse suggest_memory";
  static constexpr std::string_view json_name = "SuggestMemoryArgs";
  static constexpr std::string_view json_overlong = detail::kOverlong;
  static constexpr auto json_fields() {
    using R = SuggestMemoryArgs;
    return json::field_list(json::field("target", &R::target), json::field("content", &R::content),
                            json::field("reason", &R::reason));
  }
};

struct SearchSessionsArgs {
  std::string query;
  /// No range check here: the search clamps it.
  std::optional<std::uint64_t> limit;

  bool operator==(const SearchSessionsArgs&) const = default;

  static constexpr std::string_view json_name = "SearchSessionsArgs";
  static constexpr std::string_view json_overlong = detail::kOverlong;
  static constexpr auto json_fields() {
    using R = SearchSessionsArgs;
    return json::field_list(json::field("query", &R::query),
                            json::field("limit", &R::limit, detail::kOptionalCountCodec));
  }
};

struct SuggestSkillArgs {
  std::string skill_id;
  std::string title;
  std::string content;
  std::optional<std::string> reason;

  bool operator==(const SuggestSkillArgs&) const = default;

  static constexpr std::string_view failure_context = "parse suggest_skill";
  static constexpr std::string_view json_name = "SuggestSkillArgs";
  static constexpr std::string_view json_overlong = detail::kOverlong;
  static constexpr auto json_fields() {
    using R = SuggestSkillArgs;
    return json::field_list(json::field("skill_id", &R::skill_id), json::field("title", &R::title),
                            json::field("content", &R::content), json::field("reason", &R::reason));
  }
};

struct RecursiveCallArgs {
  std::string query;
  /// Required; an empty list is accepted, null is not.
  std::vector<std::string> context_handle_ids;
  session::RecursiveCallMode mode = session::RecursiveCallMode::Analysis;
  std::optional<std::string> expected_output;

  bool operator==(const RecursiveCallArgs&) const = default;

  static constexpr std::string_view failure_context = "parse recursive_call arguments";
  static constexpr std::string_view json_name = "RecursiveCallArgs";
  static constexpr std::string_view json_overlong = detail::kOverlong;
  static constexpr auto json_fields() {
    using R = RecursiveCallArgs;
    return json::field_list(
        json::field("query", &R::query), json::field("context_handle_ids", &R::context_handle_ids),
        json::field("mode", &R::mode, detail::NameOnlyCodec<session::RecursiveCallMode>{}),
        json::field("expected_output", &R::expected_output));
  }
};

/// Which optional fields a kind needs is the tool's business, not the
/// reader's.
struct CreateContextHandleArgs {
  context::ContextHandleKind kind = context::ContextHandleKind::File;
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
  std::optional<std::string> pattern;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> command;
  std::optional<std::string> description;
  std::optional<std::string> path_prefix;
  std::optional<std::uint64_t> max_events;
  std::optional<std::vector<std::string>> parent_handle_ids;

  bool operator==(const CreateContextHandleArgs&) const = default;

  static constexpr std::string_view failure_context = "parse create_context_handle";
  static constexpr std::string_view json_name = "CreateContextHandleArgs";
  static constexpr std::string_view json_overlong = detail::kOverlong;
  static constexpr auto json_fields() {
    using R = CreateContextHandleArgs;
    constexpr auto count = detail::kOptionalCountCodec;
    return json::field_list(
        json::field("kind", &R::kind, detail::NameOnlyCodec<context::ContextHandleKind>{}),
        json::field("path", &R::path), json::field("paths", &R::paths),
        json::field("start_line", &R::start_line, count), json::field("end_line", &R::end_line, count),
        json::field("pattern", &R::pattern), json::field("limit", &R::limit, count),
        json::field("command", &R::command), json::field("description", &R::description),
        json::field("path_prefix", &R::path_prefix), json::field("max_events", &R::max_events, count),
        json::field("parent_handle_ids", &R::parent_handle_ids));
  }
};

/// The parsed arguments of a call: its argument text as a JSON value, or,
/// when the text is not one JSON document, a JSON string holding the text
/// unchanged. Read with the same reader as the tools' own records, so the
/// gates and the tools agree on what a text says.
json::Data parse_tool_arguments(std::string_view arguments_text);

/// Reads record `R` from the parsed arguments (left unchanged). Throws
/// `json::ReadError`.
template <class R>
R read_tool_arguments(const nlohmann::json& arguments);

/// As `read_tool_arguments`, with `R::failure_context` above the reader's
/// message and the `RefusedToolCall` marker: the model hears that its
/// arguments did not read.
template <class R>
R parse_tool_arguments_as(const nlohmann::json& arguments);

/// Record `R` (any tool's record) read from the array form of the
/// arguments; nothing when they are not an array or do not read as `R`.
/// The gates judge the array form by what the tool will read from it.
template <class R>
std::optional<R> read_array_form(const nlohmann::json& arguments);

// --- Inline implementations ---

namespace detail {
json::Value buffered_arguments(const nlohmann::json& arguments);
bool is_array(const nlohmann::json& arguments);
}  // namespace detail

template <class R>
R read_tool_arguments(const nlohmann::json& arguments) {
  return json::read_record<R>(detail::buffered_arguments(arguments));
}

template <class R>
R parse_tool_arguments_as(const nlohmann::json& arguments) {
  try {
    return read_tool_arguments<R>(arguments);
  } catch (...) {
    Error error = current_exception_as_error();
    error.context(std::string(R::failure_context));
    error.add_marker(RefusedToolCall{});
    throw error;
  }
}

template <class R>
std::optional<R> read_array_form(const nlohmann::json& arguments) {
  if (!detail::is_array(arguments)) return std::nullopt;
  try {
    return read_tool_arguments<R>(arguments);
  } catch (const json::ReadError&) {
    // Not the array form of these arguments: the caller reads them another way.
    return std::nullopt;
  }
}

}  // namespace kelvane::controller
