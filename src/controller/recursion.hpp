#pragma once
// Recursive child scopes: the budget that bounds how many one prompt may
// start, and the prompt that opens a child scope.
//
// A prompt may start at most 20 child calls in all and 6 under any one
// calling scope, whose key is its own recursive call id ("root" for the
// root scope); children are never deeper than two levels below the root,
// which the caller checks before it asks the budget. A child that fails
// gives its call back, so the counts are as before it was asked for.
//
// The budget is used by one task at a time (recursive calls never run
// concurrently) and has no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/context_handle.hpp"
#include "session/record/event_records.hpp"

namespace kelvane::controller {

inline constexpr std::uint32_t kMaxRecursiveCalls = 20;
inline constexpr std::uint32_t kMaxChildCallsPerParent = 6;
inline constexpr std::uint8_t kMaxRecursiveDepth = 2;
/// The parent key of calls made by the root scope.
inline constexpr std::string_view kRootParentKey = "root";

class RecursionBudget {
 public:
  /// Counts one child call under `parent_key` when it fits both limits;
  /// false, counting nothing, when it does not. The total is tested first,
  /// so a refusal for the total records no key.
  bool note_recursive_call(std::string_view parent_key);
  /// Gives back one call counted under `parent_key` (no count goes below
  /// 0; an unknown key is not recorded).
  void reclaim_recursive_call(std::string_view parent_key);
  /// What is left after a call whose child scope has `child_trace`: depth
  /// left below that child (2 when its trace has no depth), calls left
  /// under `parent_key` and in the prompt, none below 0.
  session::RecursiveBudgetUsage usage_for(const session::ExecutionTrace& child_trace,
                                          std::string_view parent_key) const;

  std::uint32_t total_calls() const { return total_calls_; }
  /// The count under `parent_key`; none when it was never counted.
  std::optional<std::uint32_t> children_of(std::string_view parent_key) const;

 private:
  std::map<std::string, std::uint32_t, std::less<>> children_by_parent_;
  std::uint32_t total_calls_ = 0;
};

/// The first user message of a child scope: the query, the expected shape
/// of the answer when one is given (an empty one too), and each selected
/// handle with its payload as indented JSON, a payload longer than half of
/// `payload_limit_bytes` cut on a character boundary and marked.
std::string build_recursive_prompt(std::string_view query, const std::optional<std::string>& expected_output,
                                   std::span<const context::ContextHandle> handles,
                                   std::uint64_t payload_limit_bytes);

}  // namespace kelvane::controller
