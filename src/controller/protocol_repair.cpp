/*
 * Recognises replies that went wrong in shape and supplies the system messages that ask the model
 * to try again. One path starts from an error and matches its text; the other starts from a reply
 * that arrived intact and judges whether it is pasted source. Both produce the same kind of
 * message, which is then placed in the request according to what the server accepts.
 */
#include "controller/protocol_repair.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "controller/tool_calls/shell_guards.hpp"
#include "text/unicode.hpp"

namespace kelvane::controller {

namespace {

constexpr std::string_view kGeneralRepairText =
    "Your previous response did not produce a valid assistant message or OpenAI function tool call.\n"
    "Continue from the current workspace state and re-emit the next step as either:\n"
    "1. exactly one real function tool call with complete JSON arguments, or\n"
    "2. a normal assistant reply if no tool is needed.\n"
    "Do not emit bracketed markers such as [tool] or [tool_call:...], do not emit XML tags, do not emit "
    "partial "
    "JSON, and do not wrap tool requests in markdown fences.\n"
    "Do not restart already completed work unless the workspace state requires it.";

constexpr std::string_view kUnappliedSourceRepairText =
    "Your previous response pasted source code as assistant text instead of applying it to the workspace.\n"
    "Continue from the current workspace state and use write_file, apply_patch, or bash to make the actual "
    "file "
    "changes.\n"
    "After the files and verification steps are complete, summarize briefly.\n"
    "Do not paste raw source code as the final answer unless the user explicitly asked for code in chat.";

// Entries must be lower-case, `kEmptyReplyError` included, since they are searched for in a
// lowered message. Rewording one of these errors where it is raised stops its repair.
constexpr std::array<std::string_view, 5> kRepairableErrorTexts{
    "incomplete bracketed tool-call prefix", "incomplete bracketed tool call prefix",
    "malformed tool-call output", kEmptyReplyError, "parse tool call arguments"};

constexpr std::array<std::string_view, 8> kSourceMarkers{"fn main",  "use std::", "mod tests", "assert_eq!",
                                                         "println!", "[package]", "pub fn ",   "impl "};

// Pasted source without a fence counts only from this many lines on.
constexpr std::size_t kMinUnfencedSourceLines = 6;

vesk_core::models::ChatMessage repair_system_message(std::string_view text) {
  return vesk_core::models::ChatMessage{.role = vesk_core::models::ChatRole::System,
                                        .content = std::string(text),
                                        .tool_calls = {},
                                        .tool_call_id = {}};
}

bool contains_any(std::string_view haystack, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
  });
}

}  // namespace

std::optional<vesk_core::models::ChatMessage> protocol_repair_message(const Error& error) {
  // The lowered copy is a temporary that lives until the end of this condition, long enough for
  // the view passed to the search.
  if (!contains_any(text::ascii_lower(error.what()), kRepairableErrorTexts)) return std::nullopt;
  return repair_system_message(kGeneralRepairText);
}

vesk_core::models::ChatMessage unapplied_source_repair_message() {
  return repair_system_message(kUnappliedSourceRepairText);
}

void add_repair_messages(std::vector<vesk_core::models::ChatMessage>& messages,
                         const std::vector<vesk_core::models::ChatMessage>& repairs, bool plain_server) {
  // A plain server's request without a leading system message has nothing to merge into, so it
  // also gets the repairs appended.
  if (!plain_server || messages.empty() || messages.front().role != vesk_core::models::ChatRole::System) {
    messages.insert(messages.end(), repairs.begin(), repairs.end());
    return;
  }
  // A reference into `messages`, valid because nothing is inserted on this path. With a leading
  // text "A" and repairs "B" and "C" it becomes "A\n\nB\n\nC"; an empty one becomes "B\n\nC".
  std::string& leading = messages.front().content;
  for (const auto& repair : repairs) {
    if (!leading.empty()) leading += "\n\n";
    leading += repair.content;
  }
}

bool should_repair_unapplied_source_completion(std::string_view prompt, std::string_view content,
                                               bool has_tool_calls) {
  if (has_tool_calls || !prompt_likely_requires_workspace_edits(prompt)) return false;
  // Trimming lets a fence after blank lines still open the reply, and keeps blank lines at the end
  // out of the line count.
  const std::string_view reply = text::trim(content);
  if (reply.empty()) return false;
  // These openings count at any length, even a single line.
  if (reply.starts_with("```") || reply.starts_with("{\"content")) return true;
  // Newlines separate lines, hence the one added: five newlines make six lines, which reaches the
  // minimum, and four make five, which does not.
  const auto lines = static_cast<std::size_t>(std::count(reply.begin(), reply.end(), '\n')) + 1;
  return lines >= kMinUnfencedSourceLines && contains_any(reply, kSourceMarkers);
}

}  // namespace kelvane::controller
