/*
 * Splits a reply's tool calls into steps in one pass, and converts calls to and from their stored
 * or model form. Reading positions gather in a pending run; another kind of call first closes that
 * run and then becomes its own step, so a read requested before a write stays before it. Steps
 * hold positions, so they are meaningful only with the list they were planned from.
 */
#include "controller/tool_calls/tool_call_plan.hpp"

#include <string>
#include <utility>

#include "controller/tool_calls/tool_arguments.hpp"
#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"
#include "protocol/tool_table.hpp"

namespace kelvane::controller {
// A name missing from the tool table is not groupable and so runs alone.
bool is_groupable_read_only_tool(std::string_view tool_name) {
  const protocol::ToolSpec* tool = protocol::find_tool(tool_name);
  return tool != nullptr && tool->read_only_group;
}

void flush_local_read_only_group(std::vector<LocalToolCallGroup>& groups, std::vector<std::size_t>& pending) {
  if (pending.size() == 1) {
    groups.push_back({LocalToolCallGroup::Kind::Single, std::move(pending)});
  } else if (pending.size() > 1) {
    groups.push_back({LocalToolCallGroup::Kind::ReadOnly, std::move(pending)});
  }
  // A moved-from vector is not guaranteed to be empty, and the planner goes on using this one.
  pending.clear();
}

std::vector<LocalToolCallGroup> plan_local_tool_call_groups(
    const std::vector<vesk_core::models::ChatToolCall>& calls) {
  std::vector<LocalToolCallGroup> groups;
  std::vector<std::size_t> pending;
  for (std::size_t position = 0; position < calls.size(); ++position) {
    if (is_groupable_read_only_tool(calls[position].function.name)) {
      pending.push_back(position);
    } else {
      flush_local_read_only_group(groups, pending);
      groups.push_back({LocalToolCallGroup::Kind::Single, {position}});
    }
  }
  // Reads at the end of the list have no later call to close them and would otherwise be lost.
  flush_local_read_only_group(groups, pending);
  return groups;
}

session::ToolCallRecord chat_tool_call_to_record(const vesk_core::models::ChatToolCall& call) {
  return session::ToolCallRecord{call.id, call.function.name, parse_tool_arguments(call.function.arguments)};
}

vesk_core::models::ChatToolCall tool_call(std::string_view tool_name, const tools::Details& arguments) {
  vesk_core::models::ChatToolCall call;
  call.id = ids::new_id(ids::prefix::kLocalToolCall);
  call.function.name = std::string(tool_name);
  call.function.arguments = json::dump_compact(arguments.value());
  return call;
}

}  // namespace kelvane::controller
