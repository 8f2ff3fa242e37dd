#pragma once
// The small records that session events carry: where an event stands in the
// tree of recursive calls of one prompt, one tool call the model asked for,
// the recursion budget left after a child call, and a child scope's mode.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enums/enum_names.hpp"
#include "json/data.hpp"
#include "json/record.hpp"

namespace kelvane::session {

struct ExecutionTrace {
  /// One per user prompt, shared by the root scope and all its child scopes.
  std::string call_tree_id;
  /// The child call whose scope recorded the event; absent in the root scope.
  std::optional<std::string> recursive_call_id;
  /// The call that started this child call; absent when the root started it.
  std::optional<std::string> parent_recursive_call_id;
  /// 0 for the root scope.
  std::optional<std::uint8_t> recursive_depth;

  bool operator==(const ExecutionTrace&) const = default;
};

struct ToolCallRecord {
  std::string id;
  std::string name;
  /// The arguments as a JSON value (objects sorted by key); argument text
  /// that was not valid JSON is held as a JSON string.
  json::Data arguments;

  bool operator==(const ToolCallRecord&) const = default;
};

struct RecursiveBudgetUsage {
  std::uint32_t total_recursive_calls = 0;
  std::uint8_t remaining_depth = 0;
  std::uint8_t remaining_child_calls_for_parent = 0;
  std::uint8_t remaining_total_calls = 0;

  bool operator==(const RecursiveBudgetUsage&) const = default;
};

/// Whether a recursive child scope only explores or may act.
enum class RecursiveCallMode { Analysis, Execute };

/// "Analysis" or "Execute": how a mode is shown in text rather than JSON.
std::string_view display_name(RecursiveCallMode mode);

/// The trace that a record of an event kind carries in its member `trace`
/// (always, or as an optional); null when the record has none.
template <class Kind>
const ExecutionTrace* trace_member(const Kind& kind) {
  if constexpr (requires { kind.trace.has_value(); }) {
    return kind.trace ? &*kind.trace : nullptr;
  } else if constexpr (requires { kind.trace.call_tree_id; }) {
    return &kind.trace;
  } else {
    static_assert(
        !requires { kind.trace; }, "a trace member of an unexpected type");
    return nullptr;
  }
}

}  // namespace kelvane::session

// Field tables: key order is the order written; the readers take the same
// keys in any order, or the values in this order as an array.
template <>
struct kelvane::json::RecordTraits<kelvane::session::ExecutionTrace> {
  static constexpr std::string_view name = "ExecutionTrace";
  static constexpr auto fields() {
    using R = kelvane::session::ExecutionTrace;
    return field_list(field("call_tree_id", &R::call_tree_id),
                      field("recursive_call_id", &R::recursive_call_id),
                      field("parent_recursive_call_id", &R::parent_recursive_call_id),
                      field("recursive_depth", &R::recursive_depth));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::session::ToolCallRecord> {
  static constexpr std::string_view name = "ToolCallRecord";
  static constexpr auto fields() {
    using R = kelvane::session::ToolCallRecord;
    return field_list(field("id", &R::id), field("name", &R::name), field("arguments", &R::arguments));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::session::RecursiveBudgetUsage> {
  static constexpr std::string_view name = "RecursiveBudgetUsage";
  static constexpr auto fields() {
    using R = kelvane::session::RecursiveBudgetUsage;
    return field_list(field("total_recursive_calls", &R::total_recursive_calls),
                      field("remaining_depth", &R::remaining_depth),
                      field("remaining_child_calls_for_parent", &R::remaining_child_calls_for_parent),
                      field("remaining_total_calls", &R::remaining_total_calls));
  }
};

template <>
struct kelvane::enums::EnumNames<kelvane::session::RecursiveCallMode> {
  static constexpr std::array<std::string_view, 2> names{"analysis", "execute"};
};
