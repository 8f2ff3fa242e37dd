/*
 * Checks the lines that fill the detail panes, from single styled lines up to the whole draft
 * pane. The first tests compare text and style for labels, headings, diff lines and shortened
 * output. The DraftPane tests then set fields of a TuiState and compare the pane's text alone,
 * spans joined. That pane lists its fields first and, where there is something to explain, an
 * empty line and a sentence chosen by the same order of precedence as the phase.
 */
#include "tui/view/pane_content.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "theme/theme.hpp"
#include "tui/state.hpp"

namespace kelvane::tui {
namespace {

// Sets just the colour and weight, so comparing with the result also checks that no other
// attribute was switched on.
theme::Style colour(theme::Rgb fg, bool bold = false) {
  theme::Style style;
  style.fg = fg;
  style.bold = bold;
  return style;
}

/// The texts of a pane's lines, spans joined.
std::vector<std::string> texts_of(const std::vector<StyledLine>& lines) {
  std::vector<std::string> texts;
  for (const StyledLine& line : lines) {
    std::string text;
    for (const StyledSpan& span : line) text += span.text;
    texts.push_back(std::move(text));
  }
  return texts;
}

// An empty list of lines is replaced by one empty line, so code drawing a pane can count on a
// first line; other content is kept as given.
TEST(PaneContent, NeverHoldsZeroLines) {
  EXPECT_EQ(PaneContent("Empty", {}).lines, std::vector<StyledLine>{StyledLine{}});
  const std::vector<StyledLine> two{{{"a", {}}}, {{"b", {}}}};
  EXPECT_EQ(PaneContent("Two", two).lines, two);
}

TEST(PaneLineBuilders, StyleLabelsBadgesAndHeadingsByRole) {
  const auto guard = theme::push_active(theme::ThemeName::Default);
  EXPECT_EQ(metadata_line("Stage", "running"),
            (StyledLine{{"Stage: ", colour(theme::accent_color(), true)}, {"running", {}}}));

  const theme::Style badge = theme::badge_style(theme::user_badge_color());
  theme::Style bold;
  bold.bold = true;
  EXPECT_EQ(detail_badge_line(" YOU ", badge, "User message"),
            (StyledLine{{" YOU ", badge}, {" ", {}}, {"User message", bold}}));

  theme::Style heading = colour(theme::secondary_color(), true);
  heading.dim = true;
  // Only ASCII letters are raised to capitals. The two bytes of "é" pass through unchanged, which
  // keeps the text valid UTF-8.
  EXPECT_EQ(section_heading_line("Included événements"), (StyledLine{{"INCLUDED éVéNEMENTS", heading}}));
}

// The order of the rules matters. "+++ " and "--- " with their blank mark file headers and must be
// tried before the single "+" and "-", or headers would be coloured as added and removed lines.
// Without the blank, "+++no blank" is an ordinary added line.
TEST(StyledLineFromText, ColoursDiffLinesByTheFirstMatchingRule) {
  const auto guard = theme::push_active(theme::ThemeName::Default);
  const struct {
    std::string line;
    theme::Style style;
  } cases[] = {
      {"@@ -1,3 +1,4 @@", colour(theme::accent_color(), true)},
      {"+++ b/src/main.cpp", colour(theme::warning_color(), true)},
      {"--- a/src/main.cpp", colour(theme::warning_color(), true)},
      {"---no blank after the dashes", colour(theme::diff_remove_color())},
      {"-removed", colour(theme::diff_remove_color())},
      {"+added", colour(theme::diff_add_color())},
      {"+++no blank", colour(theme::diff_add_color())},
      {"diff --git a/x b/x", theme::subtle_text_style()},
      {"index 0123..4567 100644", theme::subtle_text_style()},
      {" context line", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(styled_line_from_text(c.line, true), (StyledLine{{c.line, c.style}})) << c.line;
  }
  // With the flag off, even a line that looks like a diff stays unstyled.
  EXPECT_EQ(styled_line_from_text("+added", false), (StyledLine{{"+added", {}}}));
}

TEST(StyledLinesFromText, SplitsAtLineFeedsDroppingCarriageReturns) {
  // The line feed at the end closes "b" and does not open a third, empty line. Empty lines inside
  // the text are kept, as the last case shows.
  EXPECT_EQ(texts_of(styled_lines_from_text("a\r\nb\n", false)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(styled_lines_from_text("", true), std::vector<StyledLine>{StyledLine{}});
  EXPECT_EQ(texts_of(styled_lines_from_text("a\n\nb", false)), (std::vector<std::string>{"a", "", "b"}));
}

// Every line ends in a line feed, the last included, so the sizes expected below also check that
// this ending is not counted as a line.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// A shortened preview has 42 lines: 40 of output, an empty one and the notice. For 45 lines the
// notice counts 45 - 40 = 5, and for 41 it uses the singular. Exactly 40 lines are not shortened.
TEST(FormatOutputPreview, KeepsFortyLinesInCompactFormAndCountsTheRest) {
  const struct {
    int lines;
    bool compact;
    std::size_t expected_size;
    std::string notice;
  } cases[] = {
      {40, true, 40, ""},
      {41, true, 42, "... 1 more line hidden from the inspector. Press Enter for full output."},
      {45, true, 42, "... 5 more lines hidden from the inspector. Press Enter for full output."},
      {45, false, 45, ""},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> preview = format_output_preview(numbered_lines(c.lines), c.compact);
    // A wrong size has to end the test here, since the fixed indexes below would otherwise read
    // past the end.
    ASSERT_EQ(preview.size(), c.expected_size) << c.lines;
    EXPECT_EQ(preview[39], "line 40");
    if (!c.notice.empty()) {
      EXPECT_EQ(preview[40], "");
      EXPECT_EQ(preview[41], c.notice);
    } else {
      EXPECT_EQ(preview.back(), "line " + std::to_string(c.lines));
    }
  }
  EXPECT_EQ(format_output_preview("", true), std::vector<std::string>{""});
}

class DraftPane : public ::testing::Test {
 protected:
  std::vector<std::string> texts(std::chrono::steady_clock::time_point now = {}) const {
    const PaneContent content = draft_pane_content(state, now);
    // Checks the title on each call. It has to be EXPECT because a fatal ASSERT cannot be used in
    // a function that returns a value.
    EXPECT_EQ(content.title, "Assistant (draft)");
    return texts_of(content.lines);
  }

  // Sets neither the turn nor the status text, so a test that wants these to agree with the
  // approval fills them in itself.
  void approval_pending(std::string tool) {
    approval::ApprovalRequest request;
    request.tool_name = std::move(tool);
    state.approvals.pending = PendingApproval{std::move(request), {}, ApprovalButton::Approve};
  }

  TuiState state;
};

TEST_F(DraftPane, IdleWithoutProgress) {
  EXPECT_EQ(texts(), (std::vector<std::string>{"Status: idle", "Stage: idle", "Phase: idle", "",
                                               "No live assistant activity."}));
}

TEST_F(DraftPane, PendingApprovalOutranksARunningTool) {
  state.turn.active = true;
  state.turn.stage = TurnStage::Tooling;
  state.status = "awaiting approval";
  // The running tool is set as well, yet it appears nowhere in the expected lines: the approval
  // decides the phase, the extra field and the sentence.
  state.turn.active_tool = "read_file";
  approval_pending("bash");
  EXPECT_EQ(
      texts(),
      (std::vector<std::string>{
          "Status: awaiting approval", "Stage: tooling", "Phase: awaiting approval", "Approval: bash", "",
          "Kelvane is paused on an approval request for `bash`. Approve or deny it to continue the "
          "turn."}));
}

TEST_F(DraftPane, ShowsTheDraftOnlyOnceItIsVisibleText) {
  state.turn.active = true;
  state.turn.stage = TurnStage::Running;
  state.status = "streaming";
  // Three kinds of text count as hidden: blanks alone, an opening tool marker in any mix of
  // capitals, and a JSON object. The pane then ends after its three fields, with no sentence and
  // no output section.
  for (std::string hidden : {"   ", "[TOOL call", "{\"content\": \"x\"}"}) {
    state.turn.draft_text = hidden;
    EXPECT_EQ(texts(), (std::vector<std::string>{"Status: streaming", "Stage: running",
                                                 "Phase: waiting for model output"}))
        << hidden;
  }
  state.turn.draft_text = "Hello\r\nworld";
  state.turn.model_pass = 2;
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"Status: streaming", "Stage: running", "Phase: streaming answer",
                                      "Model pass: 2", "", "Receiving assistant text.", "",
                                      "Live output: assistant text", "Hello", "world"}));
}

TEST_F(DraftPane, ListsProgressFieldsAndTheRetryCountdown) {
  state.turn.active = true;
  state.turn.stage = TurnStage::Queued;
  // A fixed moment instead of the real clock, so the countdown is exact.
  const auto received = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LiveProgressState progress;
  // This message is not among the expected lines; the sentence about the queue is shown instead.
  progress.message = "waiting";
  progress.request_id = "req-1";
  progress.status = "QUEUED";
  progress.attempt = 2;
  progress.max_retries = 5;
  progress.next_delay_ms = 2500;
  progress.received_at = received;
  state.turn.live_progress = progress;

  // One second after receipt, 2500 - 1000 = 1500 ms remain, shown as 1.5s in both the field and
  // the sentence.
  const std::vector<std::string> lines = texts(received + std::chrono::seconds(1));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Status: idle", "Stage: queued", "Phase: waiting for capacity", "Request: req-1",
                "Scheduler status: QUEUED", "Attempt: 2 / 5", "Next retry in: 1.5s", "",
                "The request is queued because no runnable node is available yet. Request id: req-1. Attempt "
                "2 of 5. Next retry in about 1.5s."}));

  // Here 2500 - 1501 = 999 ms remain, and less than a second is given in milliseconds.
  EXPECT_EQ(texts(received + std::chrono::milliseconds(1501))[6], "Next retry in: 999ms");
  // After three seconds the delay has run out and the retry field is left out, so index 6 now
  // holds the empty line before the sentence.
  EXPECT_EQ(texts(received + std::chrono::seconds(3))[6], "");

  // The retry count takes the place of the attempt line only once there is no attempt number.
  state.turn.live_progress->attempt.reset();
  state.turn.live_progress->retry_count = 3;
  EXPECT_EQ(texts(received)[5], "Retry count: 3");
}

// Announced tools outrank an active child in the phase and the sentence, but the child still has
// its own field. Once the tool names are cleared, the child supplies the sentence.
TEST_F(DraftPane, AnnouncedToolsAndRecursiveChild) {
  state.turn.active = true;
  state.turn.pending_tool_names = {"bash", "read_file"};
  state.turn.active_child = "child-7";
  const std::vector<std::string> lines = texts();
  EXPECT_EQ(lines[2], "Phase: preparing tool request");
  EXPECT_EQ(lines[3], "Pending tool: bash, read_file");
  EXPECT_EQ(lines[4], "Recursive child: child-7");
  EXPECT_EQ(lines[6],
            "The model selected bash, read_file. Kelvane is finishing the tool-call payload and will execute "
            "it next.");

  state.turn.pending_tool_names.clear();
  // Taken from the end because the field for pending tools is gone and the later lines have moved
  // up.
  EXPECT_EQ(texts().back(), "A recursive child call is active (child-7).");
}

}  // namespace
}  // namespace kelvane::tui
