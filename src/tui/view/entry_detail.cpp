/*
 * Turns one transcript entry into the lines of its detail view: a badge, then the summary, body
 * and context, each left out when empty. The body first loses a leading line that repeats the
 * summary. For a tool result whose title names a known tool, the rest is then parsed as JSON and
 * laid out by the renderer that the tool table selects. A renderer returns nothing when the member
 * it depends on is absent or of the wrong type, and the plain text is shown instead. No state is
 * kept between calls.
 */
#include "tui/view/entry_detail.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/nlohmann_bridge.hpp"
#include "protocol/tool_table.hpp"
#include "text/unicode.hpp"
#include "text/words.hpp"
#include "tui/transcript/entry_builders.hpp"

namespace kelvane::tui {

namespace {

// A pane lists no more paths or matches than this.
constexpr std::size_t kCompactListLimit = 20;

// The tool a tool-result title names: exactly "Tool result (" name ")".
std::optional<std::string_view> result_tool_name(std::string_view title) {
  constexpr std::string_view kOpen = "Tool result (";
  // The size test keeps the subtraction below from wrapping. "Tool result (bash)" has 18
  // characters and the opening 13, so the name is the 4 characters from offset 13; "Tool result
  // ()" passes and gives an empty name.
  if (title.size() <= kOpen.size() || !title.starts_with(kOpen) || !title.ends_with(')')) return std::nullopt;
  return title.substr(kOpen.size(), title.size() - kOpen.size() - 1);
}

const nlohmann::json* member_of(const nlohmann::json& value, const char* key) {
  return json::find_member(value, key);
}

// The fallback stands in when no string member is found; a member that is present but empty is
// kept as it is.
std::string string_or(const nlohmann::json& value, const char* key, std::string_view fallback) {
  const std::string* text = json::string_member(value, key);
  return text ? *text : std::string(fallback);
}

// An absent member, or one that does not read as a boolean, counts as false.
bool flag_of(const nlohmann::json& value, const char* key) {
  const nlohmann::json* member = member_of(value, key);
  return member && json::bool_of(*member).value_or(false);
}

// Takes the result of `member_of` directly, so null is expected here; it and a value that is not
// an unsigned number both give 0.
std::uint64_t unsigned_or_zero(const nlohmann::json* member) {
  return member ? json::unsigned_of(*member).value_or(0) : 0;
}

// Zero takes the suffix too: "0 paths", "1 path", "2 paths".
std::string plural(std::size_t count, std::string_view word, std::string_view suffix) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : std::string(suffix));
}

// The count line, the items shown and the note of those a pane hides.
void append_listing(std::vector<std::string>& lines, const std::vector<std::string>& items, bool compact,
                    std::string_view word, std::string_view suffix) {
  const std::size_t total = items.size();
  // With 25 paths and `compact` set, this gives "Showing 20 of 25 paths", the first 20, and "... 5
  // more paths hidden from the inspector." Without `compact` all 25 are listed and there is no
  // closing note.
  const std::size_t shown = compact ? std::min(total, kCompactListLimit) : total;
  lines.push_back("Showing " + std::to_string(shown) + " of " + plural(total, word, suffix));
  if (shown > 0) {
    lines.emplace_back();
    lines.insert(lines.end(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(shown));
  }
  if (compact && total > kCompactListLimit) {
    lines.emplace_back();
    // The test above guarantees a difference of at least 1. "more" is joined to the word so that
    // the count comes first and the plural still follows it, as in "1 more match" or "3 more
    // matches".
    lines.push_back("... " + plural(total - kCompactListLimit, "more " + std::string(word), suffix) +
                    " hidden from the inspector.");
  }
}

std::optional<std::string> list_files_text(const nlohmann::json& details, bool compact) {
  const nlohmann::json* entries = member_of(details, "entries");
  // Without an array there is nothing to list, and returning nothing makes the caller show the raw
  // text; an empty array is still rendered, as "Showing 0 of 0 paths".
  if (!entries || !json::is_array(*entries)) return std::nullopt;
  std::vector<std::string> paths = json::string_elements(*entries);
  std::vector<std::string> lines{"Path: " + string_or(details, "path", ".")};
  append_listing(lines, paths, compact, "path", "s");
  // This reports the tool's own cap, which is separate from the pane's limit, so it can appear
  // even when every received path is listed.
  if (flag_of(details, "truncated"))
    lines.emplace_back("list_files hit its result cap; more paths may exist.");
  return text::join(lines, "\n");
}

std::optional<std::string> search_text(const nlohmann::json& details, bool compact) {
  const nlohmann::json* matches = member_of(details, "matches");
  if (!matches || !json::is_array(*matches)) return std::nullopt;
  std::vector<std::string> kept;
  for (const nlohmann::json* match : json::elements_of(*matches)) {
    const std::string* path = json::string_member(*match, "path");
    const std::string* text = json::string_member(*match, "text");
    // A match without a path or text is dropped before counting, so the totals cover just the
    // usable ones. A missing line number does not drop it: the item then reads "path:0 text".
    if (!path || !text) continue;
    kept.push_back(*path + ":" + std::to_string(unsigned_or_zero(member_of(*match, "line"))) + " " + *text);
  }
  std::vector<std::string> lines{"Pattern: " + string_or(details, "pattern", "")};
  append_listing(lines, kept, compact, "match", "es");
  return text::join(lines, "\n");
}

std::optional<std::string> bash_text(const nlohmann::json& details, bool compact,
                                     const OutputPreview& preview) {
  const std::string* command = json::string_member(details, "command");
  if (!command) return std::nullopt;
  // "terminated" remains when the run neither timed out nor left a readable exit code. A timeout
  // is tested first, so it wins over an exit code that is also present.
  std::string result = "terminated";
  const nlohmann::json* exit_code = member_of(details, "exit_code");
  const std::optional<std::int64_t> code = exit_code ? json::int64_of(*exit_code) : std::nullopt;
  if (flag_of(details, "timed_out")) {
    result = "timed out";
  } else if (code) {
    result = "exit " + std::to_string(*code);
  }
  std::vector<std::string> lines{
      "Command: " + *command, "Result: " + result,
      "Duration: " + std::to_string(unsigned_or_zero(member_of(details, "duration_ms"))) + " ms"};
  for (const auto& [key, heading] : {std::pair{"stdout", "STDOUT"}, std::pair{"stderr", "STDERR"}}) {
    // Trimming the end first means that a stream of nothing but whitespace gets no heading, and
    // trailing blank lines do not reach the preview.
    const std::string output(text::trim_end(string_or(details, key, "")));
    if (output.empty()) continue;
    lines.emplace_back();
    lines.emplace_back(heading);
    const std::vector<std::string> shown = preview(output, compact);
    lines.insert(lines.end(), shown.begin(), shown.end());
  }
  return text::join(lines, "\n");
}

// The body's lines with a first line that repeats the summary, and the
// blank lines after it, left out.
std::string body_without_summary(std::string_view body, std::string_view summary) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Runs at least once, even for an empty body, so `lines` is never empty and `lines.front()`
  // below is valid. A trailing line feed yields a last, empty line.
  while (true) {
    const std::size_t end = body.find('\n', start);
    std::string_view line =
        body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a carriage return that stood before a line feed is removed; the lines are rejoined with
    // plain line feeds.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t first_kept = 0;
  const std::string_view first = text::trim(lines.front());
  // "Summary: " is 9 characters long, so `substr(9)` is what follows the prefix. With the summary
  // "Read 3 files", both "Read 3 files" and "Summary: Read 3 files" match; a line that merely
  // starts with the summary is kept.
  if (first == summary || (first.starts_with("Summary: ") && first.substr(9) == summary)) {
    first_kept = 1;
    while (first_kept < lines.size() && text::trim(lines[first_kept]).empty()) ++first_kept;
  }
  std::string joined;
  for (std::size_t i = first_kept; i < lines.size(); ++i) {
    if (i > first_kept) joined += '\n';
    joined += lines[i];
  }
  return std::string(text::trim(joined));
}

}  // namespace

// Nothing is returned only when no text is left to show; every failure to lay out a tool's payload
// falls back to the text without its summary line.
std::optional<std::string> entry_detail_body_text(const TranscriptEntry& entry, std::string_view summary,
                                                  bool compact, const OutputPreview& preview) {
  if (text::trim(entry.body).empty()) return std::nullopt;
  std::string text = body_without_summary(entry.body, summary);
  if (text.empty()) return std::nullopt;
  if (entry.navigator_kind() != NavigatorKind::ToolResult) return text;
  const std::optional<std::string_view> tool = result_tool_name(entry.title);
  const protocol::ToolSpec* spec = tool ? protocol::find_tool(*tool) : nullptr;
  if (spec == nullptr || spec->result_view == protocol::ResultView::Details) return text;
  // Parsing must come after the summary line is removed, since that line in front of the payload
  // would not be valid JSON.
  const std::optional<json::Data> details = parse_json_text(text);
  if (!details) return text;
  std::optional<std::string> rendered;
  switch (spec->result_view) {
    case protocol::ResultView::ListedPaths:
      rendered = list_files_text(*details, compact);
      break;
    case protocol::ResultView::SearchMatches:
      rendered = search_text(*details, compact);
      break;
    case protocol::ResultView::CommandRun:
      rendered = bash_text(*details, compact, preview);
      break;
    // Already returned above; listed so that the switch names this view too.
    case protocol::ResultView::Details:
      break;
  }
  // Empty here means the JSON parsed but lacked what the renderer needs, such as "command" for a
  // command run.
  return rendered ? std::move(rendered) : std::optional<std::string>(std::move(text));
}

std::string_view entry_detail_body_section_label(std::string_view title) {
  switch (navigator_kind_of_title(title)) {
    case NavigatorKind::User:
    case NavigatorKind::Assistant:
      return "Transcript";
    case NavigatorKind::ToolRequest:
      return "Requested payload";
    case NavigatorKind::ToolInvocation:
      return "Invocation payload";
    case NavigatorKind::ToolResult: {
      // A title that names no known tool gets the general label, in step with the body, which is
      // then left as plain text.
      const std::optional<std::string_view> tool = result_tool_name(title);
      const protocol::ToolSpec* spec = tool ? protocol::find_tool(*tool) : nullptr;
      return spec != nullptr ? spec->result_label : "Tool details";
    }
    case NavigatorKind::StageQueued:
    case NavigatorKind::StageRunning:
    case NavigatorKind::StageTooling:
    case NavigatorKind::StageFinalizing:
    case NavigatorKind::Event:
      return "Details";
    case NavigatorKind::Error:
      return "Error details";
    case NavigatorKind::RecursiveCall:
      return "Recursive details";
    case NavigatorKind::ContextHandle:
      return "Handle details";
    case NavigatorKind::ConfigurationChange:
      return "Change";
    case NavigatorKind::Approval:
      return "Approval details";
  }
  return "Details";
}

// An empty element stands for a blank line between groups, not for a missing value.
std::vector<std::optional<ContextField>> entry_context_fields(const TranscriptEntry& entry) {
  std::vector<std::optional<ContextField>> fields;
  if (entry.trace) {
    const session::ExecutionTrace& trace = *entry.trace;
    fields.emplace_back(ContextField{"Call tree", trace.call_tree_id});
    // Values the trace lacks are spelled out, so a top-level call reads depth 0, call "root" and
    // parent "none".
    fields.emplace_back(ContextField{"Depth", std::to_string(trace.recursive_depth.value_or(0))});
    fields.emplace_back(ContextField{"Recursive call", trace.recursive_call_id.value_or("root")});
    fields.emplace_back(ContextField{"Parent call", trace.parent_recursive_call_id.value_or("none")});
  }
  if (!entry.handle_ids.empty()) {
    // The gap is added only after trace fields, so an entry with handles alone does not start with
    // a blank line.
    if (!fields.empty()) fields.emplace_back(std::nullopt);
    fields.emplace_back(ContextField{"Handles", text::join(entry.handle_ids, ", ")});
  }
  return fields;
}

std::optional<std::string> entry_detail_body_text(const TranscriptEntry& entry, std::string_view summary,
                                                  bool compact) {
  return entry_detail_body_text(entry, summary, compact, format_output_preview);
}

std::vector<StyledLine> entry_context_lines(const TranscriptEntry& entry) {
  std::vector<StyledLine> lines;
  // The list is a temporary that lives for the whole loop, so its values can be moved out.
  for (std::optional<ContextField>& field : entry_context_fields(entry)) {
    lines.push_back(field ? metadata_line(field->label, std::move(field->value)) : StyledLine{});
  }
  return lines;
}

std::vector<StyledLine> entry_detail_lines(const TranscriptEntry& entry, bool compact) {
  const NavigatorKind kind = entry.navigator_kind();
  std::vector<StyledLine> lines{detail_badge_line(
      navigator_kind_badge_label(kind), entry.navigator_badge_style(), navigator_kind_heading(kind))};
  // Each section brings its own leading blank line, so leaving one out leaves no double gap.
  const auto add_section = [&lines](std::string_view heading, std::vector<StyledLine> section) {
    lines.emplace_back();
    lines.push_back(section_heading_line(heading));
    for (StyledLine& line : section) lines.push_back(std::move(line));
  };
  // The same string is shown as the summary and passed on to be cut from the body, which keeps it
  // from appearing twice.
  const std::string summary = entry.navigator_summary();
  if (!summary.empty()) add_section("Summary", styled_lines_from_text(summary, false));
  if (const std::optional<std::string> body = entry_detail_body_text(entry, summary, compact)) {
    add_section(entry_detail_body_section_label(entry.title), styled_lines_from_text(*body, false));
  }
  if (std::vector<StyledLine> context = entry_context_lines(entry); !context.empty()) {
    add_section("Context", std::move(context));
  }
  return lines;
}

}  // namespace kelvane::tui
