#include "controller/tool_calls/tool_call_plan.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "controller/tool_calls/tool_arguments.hpp"
#include "ids/ids.hpp"
#include "json/nlohmann_bridge.hpp"

namespace kelvane::controller {
namespace {

constexpr std::array<std::string_view, 5> kGroupableReadOnlyTools = {"read_file", "list_files", "search",
                                                                     "git_status", "git_diff"};

}  // namespace

bool is_groupable_read_only_tool(std::string_view tool_name) {
  return std::find(kGroupableReadOnlyTools.begin(), kGroupableReadOnlyTools.end(), tool_name) !=
         kGroupableReadOnlyTools.end();
}

void flush_local_read_only_group(std::vector<LocalToolCallGroup>& groups, std::vector<std::size_t>& pending) {
  if (pending.size() == 1) {
    groups.push_back({LocalToolCallGroup::Kind::Single, std::move(pending)});
  } else if (pending.size() > 1) {
    groups.push_back({LocalToolCallGroup::Kind::ReadOnly, std::move(pending)});
  }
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
  flush_local_read_only_group(groups, pending);
  return groups;
}

session::ToolCallRecord chat_tool_call_to_record(const vesk_core::models::ChatToolCall& call) {
  return session::ToolCallRecord{call.id, call.function.name, parse_tool_arguments(call.function.arguments)};
}

vesk_core::models::ChatToolCall tool_call(std::string_view tool_name, const nlohmann::json& arguments) {
  vesk_core::models::ChatToolCall call;
  call.id = ids::new_id(ids::prefix::kLocalToolCall);
  call.function.name = std::string(tool_name);
  call.function.arguments = json::dump_compact(arguments);
  return call;
}

}  // namespace kelvane::controller
