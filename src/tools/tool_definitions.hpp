#pragma once
// The tools offered to the model with every request, in the tool table's
// order (protocol/tool_table.hpp): eight always, the seven that change the
// workspace when the scope may write, and the three reasoning tools when
// recursive reasoning is on. The argument names of each
// schema are the field names of the tool's argument record; the schemas
// advise the model and steer the client's repair of calls, the records are
// what is enforced.

#include <string_view>
#include <vector>

#include "tools/details.hpp"

namespace vesk_core::models {
struct ChatToolDefinition;  // vesk_core/models/chat_message.hpp
}

namespace kelvane::tools {

/// The base tools, then the write group when `writes_enabled`, then the
/// reasoning group when `reasoning_enabled`; built once, shared by every
/// request.
const std::vector<vesk_core::models::ChatToolDefinition>& tool_definitions(bool reasoning_enabled,
                                                                           bool writes_enabled);

/// One function tool with its description and parameters schema.
vesk_core::models::ChatToolDefinition function_tool(std::string_view name, std::string_view description,
                                                    Details parameters);

}  // namespace kelvane::tools
