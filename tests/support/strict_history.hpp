#pragma once
// What the strictest OpenAI-compatible servers demand of a chat request's
// history (Mistral's API, and the chat templates of Mistral, Gemma and
// Qwen models as llama.cpp and vLLM run them), so that a test can refuse a
// request as they do:
//
// - no system message but the first;
// - after it, user and assistant turns alternate, beginning with a user
//   message: a user message follows an assistant answer, and an assistant
//   message follows a user message or the results of its calls; an
//   assistant message that calls tools is followed by one tool message per
//   call, in any order, and nothing else before the next assistant message;
// - every call's arguments are the text of a JSON object;
// - every call id (in a call and in a tool message) is 9 ASCII letters and
//   digits.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kelvane::testing {

/// The first rule the chat request `body` (its "messages") breaks, as the
/// refusing server words it, followed by " (message N)"; nothing when it
/// keeps them all.
std::optional<std::string> strict_history_fault(const nlohmann::json& body);

}  // namespace kelvane::testing
