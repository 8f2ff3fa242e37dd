/*
 * Walks a chat request's messages once, front to back, and returns the wording of the first rule
 * broken. Two pieces of state carry the walk: the kind of message that may come next, and the set
 * of call ids still waiting for a result. An assistant message with calls fills the set and tool
 * messages drain it; only when it runs empty may another assistant message follow.
 */
#include "support/strict_history.hpp"

#include <cstddef>
#include <set>
#include <string_view>

namespace kelvane::testing {
namespace {

constexpr std::string_view kLateSystem =
    "Only user and assistant roles are supported, with the exception of an initial optional system message!";
constexpr std::string_view kNotAlternating =
    "After the optional system message, conversation roles must alternate user/assistant/user/assistant/...";
constexpr std::string_view kStringArguments = "Unknown (built-in) filter 'items' for type String";
constexpr std::string_view kBadId = "Tool call IDs should be alphanumeric strings with length 9!";
constexpr std::string_view kUnansweredCall = "Not the same number of function calls and responses";

// Length and ranges are counted in bytes, independent of the locale. "call_abc1" has 9 characters
// but fails on the underscore.
bool is_portable_id(const nlohmann::json& id) {
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  if (text.size() != 9) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool arguments_are_an_object(const nlohmann::json& call) {
  // Indexing a const json by a missing key is undefined, so each lookup is preceded by contains(),
  // which is also false for a value that is no object.
  const nlohmann::json* function = call.contains("function") ? &call["function"] : nullptr;
  if (function == nullptr || !function->contains("arguments") || !(*function)["arguments"].is_string())
    return false;
  // With exceptions off, malformed text gives a discarded value, which is not an object: "{" and
  // "[1]" both fail, "{}" passes.
  const nlohmann::json parsed =
      nlohmann::json::parse((*function)["arguments"].get<std::string>(), nullptr, false);
  return parsed.is_object();
}

std::string at(std::string_view rule, std::size_t index) {
  return std::string(rule) + " (message " + std::to_string(index) + ")";
}

}  // namespace

std::optional<std::string> strict_history_fault(const nlohmann::json& body) {
  if (!body.contains("messages") || !body["messages"].is_array()) return "no messages";
  const nlohmann::json& messages = body["messages"];
  // What may come next: a user message (at the start and after an
  // answer), an assistant message (after a user message or after all the
  // results of a call), or the results of the calls just made.
  enum class Expect { User, Assistant, Results } expect = Expect::User;
  std::set<std::string> unanswered;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const nlohmann::json& message = messages[i];
    const std::string role = message.value("role", "");
    if (role == "system") {
      if (i != 0) return at(kLateSystem, i);
      // Leaves `expect` at User, so the message after the system message must still be a user
      // message.
      continue;
    }
    if (role == "tool") {
      if (expect != Expect::Results) return at("Unexpected role 'tool'", i);
      if (!message.contains("tool_call_id") || !is_portable_id(message["tool_call_id"])) return at(kBadId, i);
      // erase() returns 0 both for an id nobody called and for one already answered. After calls A
      // and B, the results B, A pass, while B, B fails at the second B.
      if (unanswered.erase(message["tool_call_id"].get<std::string>()) == 0) return at(kUnansweredCall, i);
      if (unanswered.empty()) expect = Expect::Assistant;
      continue;
    }
    if (expect == Expect::Results) return at(kUnansweredCall, i);
    if (role == "user") {
      if (expect != Expect::User) {
        // The last result has already moved `expect` on to Assistant, so the previous role is
        // needed to tell this case from two user messages in a row.
        const bool after_tool = i > 0 && messages[i - 1].value("role", "") == "tool";
        return at(after_tool ? std::string_view("Unexpected role 'user' after role 'tool'") : kNotAlternating,
                  i);
      }
      expect = Expect::Assistant;
      continue;
    }
    if (role != "assistant") return at("Unexpected role '" + role + "'", i);
    if (expect != Expect::Assistant) return at(kNotAlternating, i);
    const bool calls =
        message.contains("tool_calls") && message["tool_calls"].is_array() && !message["tool_calls"].empty();
    if (!calls) {
      expect = Expect::User;
      continue;
    }
    for (const nlohmann::json& call : message["tool_calls"]) {
      if (!call.contains("id") || !is_portable_id(call["id"])) return at(kBadId, i);
      if (!arguments_are_an_object(call)) return at(kStringArguments, i);
      unanswered.insert(call["id"].get<std::string>());
    }
    expect = Expect::Results;
  }
  // A history may end after a user message, an answer or a full set of results, but not with calls
  // open. The index is one past the end: 3 messages give "(message 3)".
  if (expect == Expect::Results) return at(kUnansweredCall, messages.size());
  return std::nullopt;
}

}  // namespace kelvane::testing
