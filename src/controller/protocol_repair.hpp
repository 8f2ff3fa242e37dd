#pragma once
// The repair messages of the turn loop. A model does not always answer in
// the expected shape: a tool call arrives half-written or as bracketed
// text, the answer is empty, or it pastes the source it was asked to write.
// The loop then reissues the model turn with one of these system messages
// instead of failing the turn (`add_repair_messages` says where they go).

#include <optional>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::controller {

/// The reissue notices the front end sees, and the failures once the
/// reissues of one model turn run out.
inline constexpr std::string_view kMalformedToolCallRepairSummary =
    "reissuing the model turn after malformed tool-call output";
inline constexpr std::string_view kUnappliedSourceRepairSummary =
    "asking the model to apply code changes with tools instead of pasting source in chat";
inline constexpr std::string_view kEmptyReplyRepairSummary =
    "reissuing the model turn after an empty assistant response";
inline constexpr std::string_view kMalformedToolCallRepairLimit =
    "max protocol repair reissues exceeded after malformed tool-call output";
inline constexpr std::string_view kEmptyReplyRepairLimit =
    "max protocol repair reissues exceeded after empty assistant response";
inline constexpr std::string_view kUnappliedSourceRepairLimit =
    "assistant returned source-like content instead of applying the requested workspace changes with tools";
/// The error the loop makes for a reply with neither text nor tool calls.
inline constexpr std::string_view kEmptyReplyError =
    "assistant response did not contain content or tool calls";

/// The general repair message when `error`'s own (outermost) message names
/// a malformed reply, ignoring ASCII case; none otherwise. Causes deeper in
/// the chain are not looked at.
std::optional<vesk_core::models::ChatMessage> protocol_repair_message(const Error& error);

/// The repair message for source pasted as text.
vesk_core::models::ChatMessage unapplied_source_repair_message();

/// Adds the repair messages of a reissue to the request's `messages` (the
/// system message first, then the history): for the hosted service after
/// the history, as they are; for a plain server, whose chat templates
/// accept no system message but the first, their texts at the end of the
/// leading system message, each after a blank line.
void add_repair_messages(std::vector<vesk_core::models::ChatMessage>& messages,
                         const std::vector<vesk_core::models::ChatMessage>& repairs, bool plain_server);

/// True when a reply without tool calls, to a prompt that asks for edits,
/// looks like pasted source: it opens with a code fence or with
/// `{"content`, or it has at least six lines and a source marker (such as
/// "fn main"; markers are case-sensitive).
bool should_repair_unapplied_source_completion(std::string_view prompt, std::string_view content,
                                               bool has_tool_calls);

}  // namespace kelvane::controller
