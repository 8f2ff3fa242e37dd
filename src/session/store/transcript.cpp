/*
 * Appends each event's Markdown to one string in a single pass, choosing the block by the type the
 * event's variant holds. Nothing is carried from one event to the next, so a tool call inside a
 * reply and a separate tool invocation event each get a block. Blocks end with a blank line, which
 * keeps neighbours apart.
 */
#include "session/store/transcript.hpp"

#include <iterator>
#include <type_traits>
#include <variant>

#include "json/nlohmann_bridge.hpp"
#include "json/pretty.hpp"
#include "log/fmt_format.hpp"

namespace kelvane::session {
namespace {

using MarkdownOut = std::back_insert_iterator<std::string>;

// The closing rule is written even for a reply with no text and no calls, which gives just "---"
// and a blank line.
void render_assistant(MarkdownOut out, const SessionEvent::AssistantMessage& reply) {
  if (!reply.content.empty()) fmt::format_to(out, "## Assistant\n\n{}\n\n", reply.content);
  for (const auto& call : reply.tool_calls) {
    fmt::format_to(out, "**Tool call: `{}`**\n```json\n{}\n```\n\n", call.name,
                   json::pretty_from_compact(json::dump_compact(call.arguments)));
  }
  if (reply.finish_reason == "interrupted") fmt::format_to(out, "*[interrupted]*\n\n");
  fmt::format_to(out, "---\n\n");
}

void render_event(MarkdownOut out, const SessionEvent& event) {
  // `if constexpr` drops the branches of other kinds at compile time, so each may use members that
  // only its own kind has. A kind that matches no branch compiles without complaint and adds
  // nothing.
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, SessionEvent::UserMessage>) {
          fmt::format_to(out, "## User\n\n{}\n\n---\n\n", kind.content);
        } else if constexpr (std::is_same_v<Kind, SessionEvent::AssistantMessage>) {
          render_assistant(out, kind);
        } else if constexpr (std::is_same_v<Kind, SessionEvent::ToolInvocation>) {
          fmt::format_to(out, "### Tool: `{}`\n```json\n{}\n```\n\n", kind.name,
                         json::dump_compact(kind.arguments));
        } else if constexpr (std::is_same_v<Kind, SessionEvent::ToolResult>) {
          fmt::format_to(out, "**Result [{}] `{}`**:\n```\n{}\n```\n\n", kind.success ? "OK" : "FAIL",
                         kind.name, kind.content);
        } else if constexpr (std::is_same_v<Kind, SessionEvent::Error>) {
          fmt::format_to(out, "> **Error**: {}\n\n", kind.message);
        } else if constexpr (std::is_same_v<Kind, SessionEvent::TurnInterrupted>) {
          fmt::format_to(out, "*[turn interrupted]*\n\n---\n\n");
        } else if constexpr (std::is_same_v<Kind, SessionEvent::SessionClosed>) {
          // A close without a reason leaves no trace in the transcript.
          if (!kind.reason.empty()) fmt::format_to(out, "*Session closed: {}*\n\n", kind.reason);
        }
      },
      event.value);
}

}  // namespace

std::string render_events_markdown(const std::vector<SessionEvent>& events) {
  std::string markdown;
  for (const auto& event : events) render_event(std::back_inserter(markdown), event);
  return markdown;
}

}  // namespace kelvane::session
