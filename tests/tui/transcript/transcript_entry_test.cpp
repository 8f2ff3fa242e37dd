/*
 * Checks how a transcript entry's title is turned into a navigator kind and what the display then
 * derives from that kind. The first test fixes the title rules; the next two fix the heading,
 * badge, background flag and colours that follow from a kind. The remaining tests combine kind,
 * body and trace into the one-line summary and heading, and cover the two text helpers for first
 * lines and blank text.
 */
#include "tui/transcript/transcript_entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "theme/theme.hpp"

namespace kelvane::tui {
namespace {

using K = NavigatorKind;

// Near misses sit beside the matches, because a small change in a title silently turns an entry
// into a plain Event.
TEST(NavigatorKind, TheTitleAloneDecidesByteForByte) {
  struct Case {
    std::string title;
    K kind;
  };
  // Some titles must match in full, such as "You", "Error" and "Model changed", so one extra space
  // makes them an Event. Others match by their beginning, and the space or bracket belongs to it:
  // "Approval " is enough but "Approval" is not. Mode changes are recognised by their ending, so
  // "mode changed" alone qualifies while a trailing space breaks it. Letter case counts
  // throughout.
  const Case cases[] = {
      {"You", K::User},
      {"you", K::Event},
      {"Yo!", K::Event},
      {"You ", K::Event},
      {"Assistant", K::Assistant},
      {"Assistant ", K::Event},
      {"Approval ", K::Approval},
      {"Approval", K::Event},
      {"approval granted", K::Event},
      {"Approval granted", K::Approval},
      {"Tool resu", K::Event},
      {"Assistant tool request", K::ToolRequest},
      {"Assistant tool requests", K::Event},
      {"Tool invocation (", K::ToolInvocation},
      {"Tool invocation (bash)", K::ToolInvocation},
      {"Tool invocation", K::Event},
      {"Tool result (", K::ToolResult},
      {"Tool result (read_file)", K::ToolResult},
      {"Tool result", K::Event},
      {"Turn stage: queued", K::StageQueued},
      {"Turn stage: running", K::StageRunning},
      {"Turn stage: tooling", K::StageTooling},
      {"Turn stage: finalizing", K::StageFinalizing},
      {"Turn stage: idle", K::Event},
      {"Turn Stage: queued", K::Event},
      {"Error", K::Error},
      {"error", K::Event},
      {"Error ", K::Event},
      {"Recursive call ", K::RecursiveCall},
      {"Recursive call rc_1 started", K::RecursiveCall},
      {"Recursive call", K::Event},
      {"Context handle", K::ContextHandle},
      {"Context handle ", K::Event},
      {"Reasoning mode changed", K::ConfigurationChange},
      {"Safety mode changed", K::ConfigurationChange},
      {"mode changed", K::ConfigurationChange},
      {"Safety mode changed ", K::Event},
      {"Model changed", K::ConfigurationChange},
      {"Model changed ", K::Event},
      {"", K::Event},
      {"Queued prompt", K::Event},
      {"Verification passed", K::Event},
  };
  for (const auto& c : cases) {
    // The quotes make an empty title or a trailing space visible in a failure message.
    SCOPED_TRACE("title \"" + c.title + "\"");
    EXPECT_EQ(plain_entry(c.title, "").navigator_kind(), c.kind);
  }
}

TEST(NavigatorKind, EachKindHasItsHeadingAndAFiveCharacterBadge) {
  struct Case {
    K kind;
    const char* heading;
    const char* badge;
    bool background;
  };
  // The four stages share one heading, so the badge alone tells them apart. An invocation is
  // background while its result is not, and " TOOL" and "TOOL " differ just in where the space
  // stands.
  const Case cases[] = {
      {K::User, "User message", " YOU ", false},
      {K::Assistant, "Assistant message", " AI  ", false},
      {K::ToolRequest, "Tool request", " ASK ", false},
      {K::ToolInvocation, "Tool invocation", " TOOL", true},
      {K::ToolResult, "Tool result", " DONE", false},
      {K::StageQueued, "Timeline milestone", "QUEUE", false},
      {K::StageRunning, "Timeline milestone", "RUN  ", false},
      {K::StageTooling, "Timeline milestone", "TOOL ", false},
      {K::StageFinalizing, "Timeline milestone", "FINAL", false},
      {K::Error, "Turn error", " ERR ", false},
      {K::RecursiveCall, "Recursive call", "CHILD", true},
      {K::ContextHandle, "Context handle", " CTX ", true},
      {K::ConfigurationChange, "Configuration change", "CONF ", true},
      {K::Approval, "Approval event", "OK?  ", true},
      {K::Event, "Event", "INFO ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heading);
    EXPECT_EQ(navigator_kind_heading(c.kind), c.heading);
    EXPECT_EQ(navigator_kind_badge_label(c.kind), c.badge);
    // Checked apart from the text so that changing a label here and in the code together still
    // fails if the width is no longer five. The labels are plain ASCII, so bytes equal columns.
    EXPECT_EQ(navigator_kind_badge_label(c.kind).size(), 5u);
    EXPECT_EQ(is_background_kind(c.kind), c.background);
  }
}

TEST(NavigatorKind, BadgesAreFilledWithTheKindsRoleExceptPlainEvents) {
  // Pushed before the table is built, because its rows call the colour functions at once. The
  // named guard lives to the end of the test, so expected and actual styles are taken under the
  // same theme.
  auto guard = theme::push_active(theme::ThemeName::Slate);
  struct Case {
    const char* title;
    theme::Rgb fill;
  };
  // Some colours serve two kinds, such as warning for queued and approval, so the colour alone
  // does not identify a kind.
  const Case cases[] = {
      {"You", theme::user_badge_color()},
      {"Assistant", theme::success_color()},
      {"Assistant tool request", theme::tool_badge_color()},
      {"Tool invocation (bash)", theme::tool_badge_color()},
      {"Tool result (bash)", theme::tool_result_badge_color()},
      {"Turn stage: queued", theme::warning_color()},
      {"Turn stage: running", theme::accent_color()},
      {"Turn stage: tooling", theme::tooling_color()},
      {"Turn stage: finalizing", theme::success_color()},
      {"Error", theme::error_color()},
      {"Recursive call rc_1", theme::tooling_color()},
      {"Context handle", theme::context_badge_color()},
      {"Model changed", theme::muted_color()},
      {"Approval denied", theme::warning_color()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(plain_entry(c.title, "").navigator_badge_style(), theme::badge_style(c.fill));
  }
  // A plain event sets a text colour and leaves the rest of the style at its defaults, instead of
  // going through badge_style like the rows above.
  theme::Style plain;
  plain.fg = theme::secondary_color();
  EXPECT_EQ(plain_entry("Queued prompt", "").navigator_badge_style(), plain);
}

// Depth and call id vary separately, since the prefix needs a depth above 0 and has a substitute
// when the id is missing.
session::ExecutionTrace trace_at(std::optional<std::uint8_t> depth, std::optional<std::string> call_id) {
  return session::ExecutionTrace{"tree_1", std::move(call_id), std::nullopt, depth};
}

// The heading is the title and the summary depends on the kind; both get the same prefix when the
// entry belongs to a recursive scope.
TEST(TranscriptEntry, SummaryByKindWithTheDepthPrefixOfRecursiveScopes) {
  struct Case {
    const char* name;
    std::string title;
    std::string body;
    std::optional<session::ExecutionTrace> trace;
    std::string summary;
    std::string heading;
  };
  // The summary is the trimmed first body line unless the kind says otherwise: a request gains
  // "requested", an invocation shows its title, and a result loses its "Summary: " label. A blank
  // body gives an Event its title but leaves a stage empty. Depth 2 with rc_7 gives "[d2 rc_7]",
  // and without an id the word "recursive" stands in. An empty summary leaves the prefix without a
  // trailing space. Depth 0 or no depth adds nothing, even with a call id.
  const Case cases[] = {
      {"user line", "You", "  hello  \r\nmore", std::nullopt, "hello", "You"},
      {"tool request", "Assistant tool request", "read_file\n{}", std::nullopt, "requested read_file",
       "Assistant tool request"},
      {"empty tool request", "Assistant tool request", "", std::nullopt, "tool request",
       "Assistant tool request"},
      {"invocation shows its title", "Tool invocation (bash)", "ls -la", std::nullopt,
       "Tool invocation (bash)", "Tool invocation (bash)"},
      {"result without its label", "Tool result (bash)", "Summary: ran ls\n\n{}", std::nullopt, "ran ls",
       "Tool result (bash)"},
      {"result without label", "Tool result (bash)", "odd text", std::nullopt, "odd text",
       "Tool result (bash)"},
      {"empty stage body", "Turn stage: running", "", std::nullopt, "", "Turn stage: running"},
      {"event falls back to its title", "Queued prompt", " \n", std::nullopt, "Queued prompt",
       "Queued prompt"},
      {"configuration body", "Model changed", "Previous: a\nCurrent: b", std::nullopt, "Previous: a",
       "Model changed"},
      {"depth 0 is root", "You", "hi", trace_at(0, "rc_1"), "hi", "You"},
      {"no depth is root", "You", "hi", trace_at(std::nullopt, "rc_1"), "hi", "You"},
      {"depth with call id", "Assistant", "done", trace_at(2, "rc_7"), "[d2 rc_7] done",
       "[d2 rc_7] Assistant"},
      {"empty summary keeps the prefix alone", "Context handle", "", trace_at(1, std::nullopt),
       "[d1 recursive]", "[d1 recursive] Context handle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptEntry entry = plain_entry(c.title, c.body);
    // Set after construction, so heading and summary have to take the prefix from the entry's
    // current trace.
    entry.trace = c.trace;
    EXPECT_EQ(entry.navigator_summary(), c.summary);
    EXPECT_EQ(entry.heading(), c.heading);
  }
}

// The first line is taken before trimming, so text that starts with a line feed previews as empty
// and the second line is not used instead. Trimming covers the no-break space and the wide U+3000
// space as well as ASCII.
TEST(TranscriptEntry, PreviewLineAndNonEmptyText) {
  EXPECT_EQ(preview_line("  hello world  \r\nsecond"), "hello world");
  EXPECT_EQ(preview_line(""), "");
  EXPECT_EQ(preview_line("\nsecond"), "");
  EXPECT_EQ(preview_line("\xC2\xA0no-break\xE3\x80\x80"), "no-break");
  // Blank text becomes "no value" rather than an empty string, so a caller can choose a fallback.
  EXPECT_EQ(into_non_empty_string(" \t\n  \n"), std::nullopt);
  // Trimming touches the ends alone; the double space inside stays, unlike in
  // truncate_summary_line.
  EXPECT_EQ(into_non_empty_string("  a  b \n"), "a  b");
}

}  // namespace
}  // namespace kelvane::tui
