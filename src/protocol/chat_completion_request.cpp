/*
 * Writes the request body as compact JSON, through the record writer when nothing is changed,
 * otherwise member by member so that parameters can be left out, renamed or, for the tools,
 * supplied as text already written by write_chat_tools.
 */
#include "protocol/chat_completion_request.hpp"

namespace kelvane::protocol {

std::string write_chat_tools(const std::vector<vesk_core::models::ChatToolDefinition>& tools) {
  std::string out;
  json::append_record(out, tools);
  return out;
}

std::string write_chat_completion_request(const ChatCompletionRequest& request,
                                          const RequestAdjustments& adjustments,
                                          std::optional<std::string_view> tools_json) {
  if (adjustments == RequestAdjustments{} && !tools_json) return json::write_record(request);
  // The same members in the same order, without what the service refused.
  std::string out = "{";
  const auto member = [&out](std::string_view key, const auto& value) {
    // Length 1 means only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    json::append_string(out, key);
    out += ':';
    json::append_record(out, value);
  };
  // The order from here on has to follow the field list in RecordTraits, and a field added there
  // needs a line here too.
  member("model", request.model);
  member("messages", request.messages);
  member("stream", request.stream);
  member("n", request.n);
  if (!adjustments.omit_temperature) member("temperature", request.temperature);
  member(adjustments.max_completion_tokens ? "max_completion_tokens" : "max_tokens", request.max_tokens);
  if (request.tools) {
    member("tools", *request.tools);
  } else if (tools_json) {
    // Copied in verbatim; the comma is fixed because other members already precede it.
    out += ",\"tools\":";
    out += *tools_json;
  }
  if (request.tool_choice) member("tool_choice", *request.tool_choice);
  if (request.parallel_tool_calls && !adjustments.omit_parallel_tool_calls)
    member("parallel_tool_calls", *request.parallel_tool_calls);
  if (!adjustments.omit_metadata) member("metadata", request.metadata);
  out += '}';
  return out;
}

}  // namespace kelvane::protocol
