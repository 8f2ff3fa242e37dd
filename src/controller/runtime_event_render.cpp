// The one-shot command's line for each runtime event.

#include <fmt/core.h>

#include "controller/runtime_event.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"

namespace kelvane::controller {

namespace {

// Tells the lines of a recursive child scope from the root's: the root's
// traces carry depth 0 and get no prefix.
std::string scope_prefix(const session::ExecutionTrace* trace) {
  // An event without a trace, a trace without a depth and depth 0 all give an empty prefix. The
  // null test has to come first, since the others read through the pointer.
  if (trace == nullptr || !trace->recursive_depth || *trace->recursive_depth == 0) return {};
  // Depth 1 with call id "abc" gives "[d1 abc] "; with no call id it gives "[d1 recursive] ".
  return fmt::format("[d{} {}] ", static_cast<unsigned>(*trace->recursive_depth),
                     trace->recursive_call_id.value_or("recursive"));
}

std::string_view ok_or_failed(bool success) { return success ? "ok" : "failed"; }

// The view may point into the caller's optional, so that must outlive it; the callers below pass a
// member of the event and format the view at once.
std::string_view request_or_active_turn(const std::optional<std::string>& request_id) {
  return request_id ? std::string_view(*request_id) : std::string_view("active turn");
}

// The visitor that turns each kind into its line. There is no catch-all overload, so a kind added
// to the variant does not compile until it gets one here, and `std::visit` needs them all to
// return the same type, even those that print nothing. `p` is the scope prefix, held by reference.
struct CliLine {
  const std::string& p;

  std::optional<std::string> operator()(const RuntimeEvent::UserPrompt& e) const {
    // No prefix here: this kind carries no trace, so `p` would be empty.
    return "you> " + e.prompt;
  }
  std::optional<std::string> operator()(const RuntimeEvent::ModelRequestStarted& e) const {
    return fmt::format("{}model> request {}", p, e.iteration);
  }
  // Streamed text is left out because the reply is printed whole from `AssistantMessageSaved`;
  // printing both would show it twice.
  std::optional<std::string> operator()(const RuntimeEvent::AssistantDelta&) const { return std::nullopt; }
  std::optional<std::string> operator()(const RuntimeEvent::AssistantDraftSync&) const {
    return std::nullopt;
  }
  std::optional<std::string> operator()(const RuntimeEvent::AssistantToolCalls& e) const {
    return fmt::format("{}assistant requested tools: {}", p, text::join(e.names, ", "));
  }
  std::optional<std::string> operator()(const RuntimeEvent::Progress& e) const {
    // Tests whether a status is present, not whether it has text. Status "agentic" with message
    // "step" gives "progress> [agentic] step".
    if (e.status) return fmt::format("{}progress> [{}] {}", p, *e.status, e.message);
    return fmt::format("{}progress> {}", p, e.message);
  }
  std::optional<std::string> operator()(const RuntimeEvent::ProtocolRepair& e) const {
    return fmt::format("{}protocol repair> {}", p, e.summary);
  }
  std::optional<std::string> operator()(const RuntimeEvent::AssistantMessageSaved& e) const {
    // Only the ends are trimmed, so a reply with line breaks inside it still prints over several
    // lines.
    const std::string_view content = text::trim(e.content);
    if (content.empty()) return std::nullopt;
    return fmt::format("{}assistant> {}", p, content);
  }
  std::optional<std::string> operator()(const RuntimeEvent::ToolStarted& e) const {
    return fmt::format("{}tool start> {}", p, e.name);
  }
  std::optional<std::string> operator()(const RuntimeEvent::ToolFinished& e) const {
    return fmt::format("{}tool done> {} ({}) {}", p, e.name, ok_or_failed(e.success), e.summary);
  }
  std::optional<std::string> operator()(const RuntimeEvent::ToolOutputChunk& e) const {
    // Trimmed at the end only: indentation at the start of the output is kept, while its final
    // line break does not add to the one the printed line gets. A chunk of white space alone still
    // prints its label.
    return fmt::format("{}tool output> {} {}: {}", p, e.name, e.stream, text::trim_end(e.content));
  }
  std::optional<std::string> operator()(const RuntimeEvent::ApprovalRequested& e) const {
    // The request itself follows, from the approver, as readable text.
    return fmt::format("{}approval needed> {}", p, e.name);
  }
  std::optional<std::string> operator()(const RuntimeEvent::ApprovalResolved& e) const {
    return fmt::format("{}approval {}> {}", p, e.approved ? "granted" : "denied", e.name);
  }
  std::optional<std::string> operator()(const RuntimeEvent::CancellationRequested& e) const {
    return fmt::format("{}cancel requested> {}", p, request_or_active_turn(e.request_id));
  }
  std::optional<std::string> operator()(const RuntimeEvent::CancellationResolved& e) const {
    return fmt::format("{}cancel {}> {} {}", p, e.success ? "acknowledged" : "failed",
                       request_or_active_turn(e.request_id), e.summary);
  }
  std::optional<std::string> operator()(const RuntimeEvent::ContextHandleCreated& e) const {
    return fmt::format("{}context> {} {} ({} bytes)", p, e.handle_id, e.handle_kind, e.byte_size);
  }
  std::optional<std::string> operator()(const RuntimeEvent::RecursiveCallStarted& e) const {
    return fmt::format("{}recursive start> {} ({})", p, e.recursive_call_id, session::display_name(e.mode));
  }
  std::optional<std::string> operator()(const RuntimeEvent::RecursiveCallFinished& e) const {
    return fmt::format("{}recursive done> {} ({}) {}", p, e.recursive_call_id, ok_or_failed(e.success),
                       e.summary);
  }
  std::optional<std::string> operator()(const RuntimeEvent::TurnComplete& e) const {
    // "completed" stands in only when the reason is absent; an empty reason is printed as it is.
    return fmt::format("{}done> {}", p, e.finish_reason.value_or("completed"));
  }
  std::optional<std::string> operator()(const RuntimeEvent::Error& e) const {
    // The causes follow the message as the error's chain reads: a failed
    // request's own reason after "POST <url>".
    std::string line = fmt::format("{}error> {}", p, e.message);
    // Message "a" with causes "b" and "c" reads "error> a: b: c"; with no causes the line ends
    // after the message.
    for (const std::string& cause : e.causes) line += ": " + cause;
    return line;
  }
};

}  // namespace

std::optional<std::string> RuntimeEvent::render_cli() const {
  // The prefix needs a name of its own because `CliLine` keeps a reference to it, which must stay
  // valid through the visit. The returned line owns its text and does not depend on it.
  const std::string prefix = scope_prefix(trace());
  return std::visit(CliLine{prefix}, value);
}

}  // namespace kelvane::controller
