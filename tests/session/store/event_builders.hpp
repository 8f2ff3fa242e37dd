/*
 * Turns a few arguments into one complete SessionEvent, filling the remaining fields with fixed
 * values so that a test case shows only what it turns on. A tool call and its result are built
 * separately and belong together only when the test gives both the same call_id; the tool name
 * already agrees. Text, call lists and traces are taken by value and moved into the event.
 */
#pragma once
// Short builders for the session events the store's tests feed to its pure
// functions: one time for all, and only the fields those functions read.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/record/session_event.hpp"
#include "time/timestamp.hpp"

namespace kelvane::testing {

inline const time::Timestamp kEventTime = time::parse_strict("2024-05-01T10:00:00Z");

inline session::SessionEvent user_event(std::string content,
                                        std::optional<session::ExecutionTrace> trace = {}) {
  return session::SessionEvent::UserMessage{kEventTime, std::move(content), std::move(trace)};
}

inline session::SessionEvent reply_event(std::string content, std::vector<session::ToolCallRecord> calls = {},
                                         std::optional<std::string> finish_reason = {}) {
  // The braces fill the fields by position, so they must follow the order in which
  // AssistantMessage declares them; the two empty pairs leave their fields empty.
  return session::SessionEvent::AssistantMessage{kEventTime, std::move(content),       std::move(calls),
                                                 {},         std::move(finish_reason), {}};
}

inline session::SessionEvent tool_call_event(std::string call_id,
                                             std::optional<session::ExecutionTrace> trace = {},
                                             time::Timestamp at = kEventTime) {
  return session::SessionEvent::ToolInvocation{
      at, std::move(call_id), "read_file", {{"path", "a"}}, std::move(trace)};
}

inline session::SessionEvent tool_result_event(std::string call_id, std::string content = "ok",
                                               std::optional<session::ExecutionTrace> trace = {}) {
  return session::SessionEvent::ToolResult{kEventTime, std::move(call_id), "read_file",
                                           true,       std::move(content), std::move(trace)};
}

}  // namespace kelvane::testing
