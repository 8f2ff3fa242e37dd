/*
 * Keeps one total and a map of per-parent counts of child calls, and composes the text that opens
 * a child scope. A call is counted in both places by `note_recursive_call`, and
 * `reclaim_recursive_call` takes it out again, so both must be given the same key. `usage_for`
 * only reads the counts, so it includes a call only once that call has been noted.
 */
#include "controller/recursion.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "enums/enum_names.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::controller {

namespace {

// What is left of `limit` after `used`, never below 0.
std::uint8_t remaining_of(std::uint32_t limit, std::uint32_t used) {
  // Compared before subtracting because both are unsigned: 6 - 7 would wrap to a huge number. The
  // limits passed here are at most 20, so the cast loses nothing.
  return static_cast<std::uint8_t>(used >= limit ? 0 : limit - used);
}

}  // namespace

bool RecursionBudget::note_recursive_call(std::string_view parent_key) {
  if (total_calls_ >= kMaxRecursiveCalls) return false;
  auto it = children_by_parent_.find(parent_key);
  // The map's `std::less<>` lets the lookup use the view, so a string is built only for a new key.
  if (it == children_by_parent_.end()) it = children_by_parent_.emplace(std::string(parent_key), 0).first;
  // Neither count changes until both tests have passed; a seventh call finds 6 here and leaves the
  // total alone.
  if (it->second >= kMaxChildCallsPerParent) return false;
  ++total_calls_;
  ++it->second;
  return true;
}

void RecursionBudget::reclaim_recursive_call(std::string_view parent_key) {
  if (total_calls_ > 0) --total_calls_;
  if (auto it = children_by_parent_.find(parent_key); it != children_by_parent_.end() && it->second > 0) {
    // The entry stays at 0, so `children_of` then answers 0 rather than none.
    --it->second;
  }
}

session::RecursiveBudgetUsage RecursionBudget::usage_for(const session::ExecutionTrace& child_trace,
                                                         std::string_view parent_key) const {
  // For the root's first child, at depth 1, this gives total 1, depth left 1, 5 more under the
  // root and 19 more in the prompt.
  return session::RecursiveBudgetUsage{
      .total_recursive_calls = total_calls_,
      .remaining_depth = remaining_of(kMaxRecursiveDepth, child_trace.recursive_depth.value_or(0)),
      .remaining_child_calls_for_parent =
          remaining_of(kMaxChildCallsPerParent, children_of(parent_key).value_or(0)),
      .remaining_total_calls = remaining_of(kMaxRecursiveCalls, total_calls_),
  };
}

std::optional<std::uint32_t> RecursionBudget::children_of(std::string_view parent_key) const {
  const auto it = children_by_parent_.find(parent_key);
  if (it == children_by_parent_.end()) return std::nullopt;
  return it->second;
}

std::string build_recursive_prompt(std::string_view query, const std::optional<std::string>& expected_output,
                                   std::span<const context::ContextHandle> handles,
                                   std::uint64_t payload_limit_bytes) {
  std::string out = "Recursive child task.\n";
  out += fmt::format("Query:\n{}\n", query);
  if (expected_output) out += fmt::format("Expected output shape:\n{}\n", *expected_output);
  out += "Selected context handles:\n";
  for (const auto& handle : handles) {
    const auto& meta = handle.metadata;
    out += fmt::format("\nHandle {} ({}, {} bytes, label: {})\n", meta.id, enums::to_string(meta.kind),
                       meta.byte_size, meta.label);
    // Invalid UTF-8 in a payload is replaced rather than refused, so the
    // indented form is always at hand.
    out += tools::truncate_utf8(tools::pretty_json(handle.payload), payload_limit_bytes / 2).text;
    out += '\n';
  }
  out += "\nAnswer concisely and stay focused on the selected handles.";
  return out;
}

}  // namespace kelvane::controller
