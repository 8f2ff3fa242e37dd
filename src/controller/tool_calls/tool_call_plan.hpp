#pragma once
// How the tool calls of one reply are split into steps, and the two
// conversions around a call: to the record the session stores, and a call
// the controller makes itself. Pure functions; they cannot fail.
//
// Reading calls that follow one another run together; everything else, a
// lone reading call included, runs alone through every gate:
//
//   read_file, search, write_file, list_files  ->  {0,1} ReadOnly, 2, 3

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

#include "session/record/event_records.hpp"
#include "tools/details.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::controller {

/// One step of a reply's calls, by position in the reply's list.
struct LocalToolCallGroup {
  enum class Kind { ReadOnly, Single };
  Kind kind = Kind::Single;
  /// Two or more consecutive positions for `ReadOnly`; one for `Single`.
  std::vector<std::size_t> positions;

  bool operator==(const LocalToolCallGroup&) const = default;
};

/// True for the five tools that only read the workspace and may run side by
/// side (names compared byte for byte).
bool is_groupable_read_only_tool(std::string_view tool_name);

/// The steps in call order; together they cover every position once.
std::vector<LocalToolCallGroup> plan_local_tool_call_groups(
    const std::vector<vesk_core::models::ChatToolCall>& calls);

/// Closes a pending run of reading positions: nothing for none, a `Single`
/// for one, a `ReadOnly` group for more. The run is empty afterwards.
void flush_local_read_only_group(std::vector<LocalToolCallGroup>& groups, std::vector<std::size_t>& pending);

/// The stored form of a call: its argument text parsed, or held as a JSON
/// string when it is not one JSON document.
session::ToolCallRecord chat_tool_call_to_record(const vesk_core::models::ChatToolCall& call);

/// A call of the controller's own: id "local_" and 32 hex digits, the
/// arguments as compact JSON with sorted keys.
vesk_core::models::ChatToolCall tool_call(std::string_view tool_name, const tools::Details& arguments);

}  // namespace kelvane::controller
