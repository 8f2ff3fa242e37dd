/*
 * Draws whole interface states in memory and checks the cells, the cursor and the bytes that come
 * out. Builders at the top make the states; paint() then draws one straight into a buffer for
 * checks of single cells, while drawn() goes through the terminal renderer and a backend that
 * plays the bytes back. expect_golden() turns the latter into text and compares it with a stored
 * file. Colours depend on the active theme, which is shared state pushed and popped by guards, so
 * code that compares colours must hold a guard for the theme the frame was drawn in.
 */
#include "tui/view/frame.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "controller/runtime_event.hpp"
#include "term/memory_backend.hpp"
#include "term/terminal.hpp"
#include "theme/theme.hpp"
#include "time/timestamp.hpp"
#include "tui/input/key_dispatch.hpp"
#include "tui/turn/approvals.hpp"
#include "tui/view/inspector.hpp"

namespace kelvane::tui {
namespace {

using term::Cell;
using term::Color;
using term::Size;

// --- Fixtures: interface states worth a frame ---

TranscriptEntry entry_of(std::string title, std::string body) {
  return plain_entry(std::move(title), std::move(body));
}

approval::ApprovalRequest bash_request(std::string command) {
  approval::ApprovalRequest request;
  request.call_id = "call_1";
  request.tool_name = "bash";
  request.arguments = {{"command", std::move(command)}};
  return request;
}

// Has no transcript entries and leaves the focus at its default, the composer. The cursor and
// composer tests rely on both, since the cursor is shown only while the composer has the focus.
TuiState fresh_state() {
  TuiState state;
  state.session.id = "5f1c0e7a9b2d4c6e8f0a1b2c3d4e5f60";
  state.session.model = "m1";
  state.session.model_display_name = "Model One";
  state.session.cwd = "/home/dev/project";
  return state;
}

// A short exchange: a prompt, a tool round with a patch and a command, the
// reply and the turn's summary.
TuiState conversation_state() {
  // Other fixtures and tests address these entries by position: 5 is the bash result and 6 the
  // reply. An entry added before them shifts those numbers, and the golden frames with them.
  TuiState state = fresh_state();
  state.push_transcript_entry(entry_of("You", "Fix the greeting in hello.txt and run the tests."));
  state.push_transcript_entry(entry_of("Turn stage: running", "Waiting for the model."));
  state.push_transcript_entry(
      entry_of("Assistant tool request", "{\n  \"path\": \"hello.txt\",\n  \"patch\": \"...\"\n}"));
  // This is the entry that carries a diff, set apart from its body.
  TranscriptEntry patch = entry_of("Tool invocation (apply_patch)", "{\n  \"path\": \"hello.txt\"\n}");
  patch.diff = "--- a/hello.txt\n+++ b/hello.txt\n@@ -1 +1 @@\n-helo world\n+hello world";
  state.push_transcript_entry(std::move(patch));
  state.push_transcript_entry(entry_of("Tool result (apply_patch)", "Summary: patched hello.txt"));
  state.push_transcript_entry(entry_of(
      "Tool result (bash)",
      "Summary: exit 0\n\n{\"command\": \"make test\", \"exit_code\": 0, \"duration_ms\": 840, \"stdout\": "
      "\"ok 1 greeting\\nok 2 farewell\", \"stderr\": \"\"}"));
  state.push_transcript_entry(entry_of("Assistant", "Fixed the typo in hello.txt; both tests pass."));
  state.push_transcript_entry(
      entry_of("Turn summary",
               "Status: stop\nChanged paths: hello.txt\nCommands: make test (exit 0)\n"
               "Failed tools: none\nApprovals: none\nQueued prompts remaining: 0"));
  state.status = "turn complete";
  state.turn.stage = TurnStage::Completed;
  state.view.focus = Focus::Transcript;
  return state;
}

TuiState with_events(TuiState state, Focus focus) {
  // This flips the visibility rather than setting it, so the state passed in must still have the
  // Events list hidden; applying the function twice would hide it again. The focus is set
  // afterwards so that the argument decides it.
  state.toggle_navigator();
  state.view.focus = focus;
  return state;
}

TuiState inspector_on(TuiState state, InspectorTab tab, std::size_t row) {
  state = with_events(std::move(state), Focus::Inspector);
  state.view.inspector_tab = tab;
  // The row counts lines of the Events list. It is a separate index from raw_selection, which
  // counts transcript entries, and it is assigned last so that nothing done before it can move it.
  state.transcript.navigator_selection = row;
  return state;
}

TuiState frame_with_approval() {
  TuiState state = conversation_state();
  state.turn.active = true;
  state.turn.stage = TurnStage::Tooling;
  // The conversation came with a completed stage, so the lines above put it back into an active
  // tooling turn before the request is set. Deny is selected here, which makes the golden frame
  // show the button that does not run the command.
  state.approvals.pending = PendingApproval{bash_request("rm -rf build && make"), {}, ApprovalButton::Deny};
  return state;
}

protocol::ModelSummary model_of(std::string id, std::string name, std::optional<std::uint64_t> nodes,
                                bool is_default) {
  protocol::ModelSummary model;
  model.id = std::move(id);
  model.display_name = std::move(name);
  model.available_nodes = nodes;
  model.is_default = is_default;
  // The capabilities are the same for all models, so rows in the picker differ only by name, node
  // count and default mark.
  model.supports_chat = true;
  model.supports_tools = true;
  model.supports_streaming = true;
  return model;
}

TuiState model_picker_state() {
  TuiState state = conversation_state();
  ModelPickerState picker;
  // The three models cover the three kinds of availability: 3 nodes is "ready", 0 is "waiting",
  // and a count that was not given is shown as "?" but still "ready". The last one has no display
  // name, so its id stands in for it.
  picker.models = {model_of("m1", "Model One", 3, true), model_of("m2", "Model Two", 0, false),
                   model_of("m-small", "", std::nullopt, false)};
  picker.selected = 1;
  state.pickers.model = picker;
  return state;
}

session::SessionMetadata session_of(std::string id, std::string when, std::uint64_t events,
                                    std::optional<std::string> title, std::string cwd,
                                    std::optional<std::string> close_reason) {
  session::SessionMetadata session;
  session.id = std::move(id);
  session.updated_at = time::parse_strict(when);
  session.event_count = events;
  session.title = std::move(title);
  session.cwd = std::move(cwd);
  session.close_reason = std::move(close_reason);
  return session;
}

TuiState session_picker_state() {
  TuiState state = fresh_state();
  SessionPickerState picker;
  // The first session has neither a title nor a close reason, which gives "(untitled)" and the
  // warning sign at the end of its row; the second has both. The first cwd is long enough to be
  // cut from the left to "..." and its last 37 bytes.
  picker.sessions = {
      session_of("abcdef0123456789", "2026-03-07T14:05:00Z", 12, std::nullopt,
                 "/home/dev/a-rather-long-workspace-path/of/fifty/b", std::nullopt),
      session_of("0123456789abcdef", "2026-03-06T09:30:00Z", 1204, "Refactor the parser", "/srv/p", "quit"),
  };
  state.pickers.session = picker;
  return state;
}

TuiState expanded_state(ExpandedView view) {
  TuiState state = conversation_state();
  state.transcript.raw_selection = 5;  // the bash result
  state.view.expanded = view;
  // Matters for the expanded Inspector only: its Selection tab then shows the same bash result as
  // the expanded entry.
  state.view.inspector_tab = InspectorTab::Selection;
  return state;
}

TuiState live_turn_state() {
  TuiState state = with_events(conversation_state(), Focus::Composer);
  state.push_transcript_entry(entry_of("You", "Now add a farewell test."));
  state.turn.active = true;
  state.turn.stage = TurnStage::Running;
  state.status = "streaming assistant response";
  state.turn.draft_text = "I will add a test named farewell to";
  // The live row has the index one past the last entry. This must come after the push above: the
  // conversation's 8 entries have become 9, so the live row is 9, where the old count would select
  // the new prompt.
  state.transcript.raw_selection = state.transcript.entries.size();
  // raw_selection was written directly, so the Events list has to be brought to the same row by
  // hand.
  state.sync_navigator_selection_with_raw();
  state.composer.text = "and then\ncommit it";
  state.composer.queued_prompts = {"later"};
  return state;
}

TuiState completion_state() {
  TuiState state = fresh_state();
  state.composer.text = "/s";
  return state;
}

// Text from outside that must not drive the terminal: escape sequences
// (clear screen, clipboard write, title change), C1 controls, tabs, a very
// long line, wide and combining characters.
TuiState hostile_state() {
  TuiState state = fresh_state();
  state.push_transcript_entry(entry_of("You", "show me\tthe file"));
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows it:
  // written in one piece, the "6" of "6n" would become part of the escape.
  state.push_transcript_entry(entry_of(
      "Tool result (read_file)",
      "Summary: read \x1b[31mred\x1b[0m\n\n\x1b[2J\x1b]52;c;aGVsbG8=\x07\x1b]0;pwned\x07\xc2\x9b"
      "6n done\r\n"
      "tab\there\n" +
          std::string(600, 'x') + "\n漢字とかなの行 wide 全角\ne\xcc\x81\xcc\x81\xcc\x81 combining\n"));
  state.push_transcript_entry(entry_of("Assistant", "Done \x1b[?1049l\x1b[H ok\x08\x08\x7f 한국어"));
  // The name is drawn in the frame around the transcript too, so escapes are tested outside the
  // entry text as well.
  state.session.model_display_name = "Model \x1b[5mBlink";
  state = with_events(std::move(state), Focus::Events);
  state.transcript.navigator_selection = 1;
  return state;
}

// --- Rendering and the golden text form ---

constexpr std::array<std::string_view, theme::kRoleCount> kRoleNames{
    "text",    "background", "panel",      "highlight",  "border",       "accent",       "secondary",
    "subtle",  "muted",      "success",    "on_success", "warning",      "error",        "diff_remove",
    "tooling", "diff_add",   "user_badge", "tool_badge", "result_badge", "context_badge"};

std::string colour_name(Color c) {
  if (c.is_default()) return "default";
  // kRoleNames is indexed by the value of theme::Role, so its order must follow that enum. The
  // first match wins: two roles that share a colour in the active theme both appear under the name
  // of the earlier one.
  for (std::size_t i = 0; i < theme::kRoleCount; ++i) {
    const theme::Rgb rgb = theme::role_color(static_cast<theme::Role>(i));
    if (rgb.r == c.r() && rgb.g == c.g() && rgb.b == c.b()) return std::string(kRoleNames[i]);
  }
  // Room for "#", six hex digits and the terminating zero. A colour that belongs to no role is
  // thus still told apart in the legend.
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c.r(), c.g(), c.b());
  return hex;
}

std::string style_name(const Cell& cell) {
  // Only bold and dim are named. A change in another attribute of a cell does not alter the golden
  // text.
  std::string name = colour_name(cell.fg) + " on " + colour_name(cell.bg);
  if (cell.attrs & term::kBold) name += " bold";
  if (cell.attrs & term::kDim) name += " dim";
  return name;
}

// The screen as text: every row closed by "|" (so trailing blanks show),
// the cursor, then one letter per cell naming its style, with the legend.
std::string golden_text(const term::MemoryBackend& backend) {
  const auto guard = theme::push_active(theme::ThemeName::Default);  // the theme the frames are drawn in
  const term::Buffer& screen = backend.screen();
  std::ostringstream out;
  for (std::uint16_t y = 0; y < screen.size().height; ++y) out << screen.row_text(y) << "|\n";
  const std::optional<term::Position> cursor = backend.cursor();
  out << "cursor: " << (cursor ? std::to_string(cursor->x) + "," + std::to_string(cursor->y) : "hidden")
      << "\n";
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::map<std::string, char> letters;
  std::vector<std::string> legend;
  std::ostringstream map;
  for (std::uint16_t y = 0; y < screen.size().height; ++y) {
    for (std::uint16_t x = 0; x < screen.size().width; ++x) {
      const std::string name = style_name(screen.at(x, y));
      // Letters are given out in the order in which styles first appear, row by row, so the top
      // left cell is "a". A new style near the top therefore shifts the letters after it and
      // changes much of the map. Styles beyond the 62 letters keep the "?" and get no line in the
      // legend.
      auto [it, added] = letters.emplace(name, '?');
      if (added && legend.size() < kLetters.size()) {
        it->second = kLetters[legend.size()];
        legend.push_back(name);
      }
      map << it->second;
    }
    map << "\n";
  }
  // The legend is complete only once every cell has been visited, which is why the map is
  // collected in its own stream and written after it.
  for (std::size_t i = 0; i < legend.size(); ++i) out << kLetters[i] << ": " << legend[i] << "\n";
  out << map.str();
  return out.str();
}

// Draws `state` at `size` in the default theme through the renderer into
// the in-memory terminal, which plays the bytes back as a terminal would.
struct Drawn {
  term::MemoryBackend backend;
  explicit Drawn(Size size) : backend(size) {}
};

std::unique_ptr<Drawn> drawn(const TuiState& state, Size size) {
  const auto guard = theme::push_active(theme::ThemeName::Default);
  // The terminal below works on this backend and is gone when the function returns; the backend
  // stays, with its screen and the bytes written, for the caller to inspect.
  auto result = std::make_unique<Drawn>(size);
  term::Terminal terminal(result->backend, term::ColorMode::Color);
  terminal.draw([&](term::Frame& frame) { draw(frame, state); });
  // The backend records sequences it does not understand. With none recorded, the played-back
  // screen can be compared with the frame the terminal believes it has drawn, which checks the
  // encoding of cells into bytes rather than the layout.
  EXPECT_EQ(result->backend.unknown_sequences(), std::vector<std::string>{});
  EXPECT_EQ(result->backend.screen(), terminal.last_frame());
  return result;
}

std::string golden_file_text(const std::filesystem::path& path) {
  // Binary mode, here and where the file is written, keeps the line ends as they are, so the
  // comparison is byte for byte. A file that cannot be opened gives an empty string; expect_golden
  // checks for that beforehand.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Golden frames live in tests/data/tui_frames/<name>.txt. After an intended
// change of the frame, write them again with
//   KELVANE_UPDATE_GOLDENS=1 build/test/tests/test_tui --gtest_filter='FrameGolden*'
// and review the difference before committing it.
void expect_golden(const std::string& name, const TuiState& state, Size size) {
  const std::string actual = golden_text(drawn(state, size)->backend);
  const std::filesystem::path path =
      std::filesystem::path(KELVANE_TEST_DATA_DIR) / "tui_frames" / (name + ".txt");
  const char* update = std::getenv("KELVANE_UPDATE_GOLDENS");
  // Only the exact value "1" switches to writing. In that mode nothing is compared, so the test
  // passes whatever the frame looks like.
  if (update != nullptr && std::string_view(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  // A fatal assertion leaves just this function. The caller's loop goes on, so one run names every
  // golden file that is missing.
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; see expect_golden";
  const std::string expected = golden_file_text(path);
  if (expected == actual) return;
  std::istringstream want(expected);
  std::istringstream got(actual);
  std::string want_line;
  std::string got_line;
  for (int line = 1;; ++line) {
    const bool more_wanted = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    if (!more_wanted && !more_got) break;
    // The first condition catches a text that ends earlier than the other, where the line
    // variables alone could still look equal. Reporting stops at the first difference, because one
    // moved row would make the lines after it differ as well.
    if (more_wanted != more_got || want_line != got_line) {
      ADD_FAILURE() << path << " differs first at line " << line << "\nexpected: " << want_line
                    << "\nactual:   " << got_line << "\n(see expect_golden to regenerate)";
      return;
    }
  }
}

// --- Targeted checks ---

struct Painted {
  term::Buffer buffer;
  std::optional<term::Position> cursor;

  std::string row(std::uint16_t y) const { return buffer.row_text(y); }
  // The column where `needle` starts in row `y` (in cells), or -1.
  int column_of(std::uint16_t y, std::string_view needle) const {
    const std::string text = row(y);
    const std::size_t at = text.find(needle);
    if (at == std::string::npos) return -1;
    int column = 0;
    for (std::uint16_t x = 0; x < buffer.size().width; ++x) {
      // find() gives a byte offset, but box-drawing characters take three bytes in one cell. The
      // bytes of the cells left of x are summed until they reach the offset: for "ab" right after
      // a "│" the offset is 3, x = 0 has 0 bytes before it, x = 1 has 3, so the column is 1.
      std::size_t bytes = 0;
      for (std::uint16_t i = 0; i < x; ++i) bytes += buffer.at(i, y).symbol.size();
      if (bytes >= at) return column;
      ++column;
    }
    return -1;
  }
  bool shows(std::string_view needle) const {
    // Rows are searched one at a time, so a text that wraps onto the next row is not found.
    for (std::uint16_t y = 0; y < buffer.size().height; ++y) {
      if (row(y).find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

Painted paint(const TuiState& state, Size size, theme::ThemeName theme = theme::ThemeName::Default) {
  // The guard ends with this function. A caller that compares colours through role() needs its own
  // guard with the same theme; otherwise the expected colours may come from another one.
  const auto guard = theme::push_active(theme);
  Painted painted{term::Buffer(size), std::nullopt};
  term::Frame frame{painted.buffer, term::Position{0, 0}};
  draw(frame, state);
  painted.cursor = frame.cursor;
  return painted;
}

Color role(theme::Role r) {
  const theme::Rgb rgb = theme::role_color(r);
  return Color::rgb(rgb.r, rgb.g, rgb.b);
}

bool is_focus_border(const Cell& cell) {
  // The theme is fixed to the default, so this helper fits only frames painted without a theme
  // argument.
  const auto guard = theme::push_active(theme::ThemeName::Default);
  return cell.fg == role(theme::Role::Accent) && (cell.attrs & term::kBold) != 0;
}

TEST(Frame, CenteredRectangles) {
  using term::Rect;
  const struct {
    std::uint16_t px;
    std::uint16_t py;
    Rect area;
    Rect expected;
  } cases[] = {
      {70, 55, {0, 0, 100, 100}, {15, 22, 70, 55}},  // the approval dialog: 22 % above, 23 % below
      {80, 60, {0, 0, 100, 100}, {10, 20, 80, 60}},  // the model picker
      {80, 70, {0, 0, 100, 100}, {10, 15, 80, 70}},  // the session picker
      {80, 60, {10, 5, 200, 50}, {30, 15, 160, 30}}, {70, 55, {0, 0, 100, 40}, {15, 9, 70, 22}},
      {70, 55, {0, 0, 1, 1}, {0, 0, 1, 1}},          {80, 70, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  // The area's own origin is added to the margins: 80 x 60 % of {10, 5, 200, 50} starts at 10 + 20
  // = 30 and 5 + 10 = 15. A single cell still gives a box of one cell, although 70 % of it is less
  // than one, while an empty area stays empty.
  for (const auto& c : cases) {
    const Rect r = centered_rect(c.px, c.py, c.area);
    EXPECT_EQ(r, c.expected) << c.px << "x" << c.py << " of " << c.area.width << "x" << c.area.height << ": "
                             << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
}

TEST(Frame, LayoutOfAHundredByForty) {
  // The pushes made while building the conversation leave the newest entry selected, so the
  // transcript pane is titled after the turn summary.
  const Painted p = paint(with_events(conversation_state(), Focus::Composer), Size{100, 40});
  // The composer takes the last 4 of the 40 rows, which leaves 36 for the body. 34 % of 36 is
  // 12.24, so Events gets rows 0 to 11 and the transcript rows 12 to 35.
  const struct {
    std::uint16_t y;
    std::string_view starts;
  } rows[] = {
      {0, "┌Events"},  // Events: 34 % of the 36 body rows
      {11, "└"},
      {12, "┌Background event: Turn summary─"},  // the transcript pane, titled by the selection
      {35, "└Selected entry  Ctrl-E hide events  Enter expand"},
      {36, "┌Composer"},
      {39, "└Model One  Tab focus"},
  };
  for (const auto& r : rows) EXPECT_TRUE(p.row(r.y).starts_with(r.starts)) << r.y << ": " << p.row(r.y);
  // The right column: 26 cells from column 74, tab strip rows 0-2, content 3-35.
  EXPECT_EQ(p.buffer.at(73, 0).symbol, "┐");
  EXPECT_EQ(p.buffer.at(74, 0).symbol, "┌");
  // The row is full of three-byte border characters before this title, so the position is asked
  // for in cells; a byte offset would be far larger than 75.
  EXPECT_EQ(p.column_of(0, "Inspector"), 75);
  EXPECT_EQ(p.column_of(1, " Status │ Selection │ D"), 75);  // cut at the inner width
  EXPECT_EQ(p.buffer.at(74, 2).symbol, "└");
  EXPECT_EQ(p.buffer.at(74, 3).symbol, "┌");
  EXPECT_EQ(p.buffer.at(99, 35).symbol, "┘");
  EXPECT_EQ(p.column_of(4, "Model: Model One (m1)"), 75);
}

TEST(Frame, ExactlyTheFocusedBoxHasTheAccentBorder) {
  struct Box {
    const char* name;
    std::uint16_t x;
    std::uint16_t y;
  };
  // Top-left corners at 100x40 with the Events list shown.
  const Box boxes[] = {{"events", 0, 0}, {"transcript", 0, 12}, {"tabs", 74, 0}, {"composer", 0, 36}};
  // The order matches that of the boxes above, so box b should be lit exactly when b equals f. The
  // Inspector's focus is shown on the tab strip.
  const Focus focuses[] = {Focus::Events, Focus::Transcript, Focus::Inspector, Focus::Composer};
  for (std::size_t f = 0; f < 4; ++f) {
    const Painted p = paint(with_events(conversation_state(), focuses[f]), Size{100, 40});
    for (std::size_t b = 0; b < 4; ++b) {
      EXPECT_EQ(is_focus_border(p.buffer.at(boxes[b].x, boxes[b].y)), b == f)
          << boxes[b].name << " with focus " << f;
    }
    EXPECT_FALSE(is_focus_border(p.buffer.at(74, 3))) << "the Inspector content box never shows focus";
  }
}

TEST(Frame, TranscriptFooterFollowsFocusAndEvents) {
  const struct {
    Focus focus;
    bool events;
    std::string footer;
  } cases[] = {
      {Focus::Transcript, true, "Up/Down scroll  PgUp/PgDn scroll faster  Ctrl-E hide events  Enter expand"},
      {Focus::Transcript, false, "Up/Down entries  PgUp/PgDn scroll  Ctrl-E show events  Enter expand"},
      {Focus::Events, true, "Up/Down events  Home/End jump  Ctrl-E hide events"},
      {Focus::Inspector, true, "Selected entry  Ctrl-E hide events  Enter expand"},
      {Focus::Composer, false, "Selected entry  Ctrl-E show events  Enter expand"},
  };
  for (const auto& c : cases) {
    TuiState state = conversation_state();
    state.view.navigator_visible = c.events;
    state.view.focus = c.focus;
    const Painted p = paint(state, Size{160, 40});
    // Row 35 is the bottom border of the transcript pane at 40 rows whether or not Events is
    // shown, since the list takes its space from the top. The 3 is the byte length of "└", which
    // substr counts along with the footer's bytes.
    EXPECT_EQ(p.row(35).substr(0, 3 + c.footer.size()), "└" + c.footer) << c.footer;
  }
}

TEST(Frame, ComposerFooterParts) {
  TuiState state = fresh_state();
  // Without a display name the footer has to fall back to the model's id, "m1".
  state.session.model_display_name.reset();
  const std::string idle =
      "m1  Tab focus  mode apply  profile missing:0  queue 0  Ctrl-P sessions  Ctrl-T models  Ctrl-A account "
      " "
      "Ctrl-E events  Enter submit";
  EXPECT_TRUE(paint(state, Size{160, 40}).row(39).starts_with("└" + idle + "─"));

  state.session.model_display_name = "Model Two";
  // While a turn is active, Enter puts the prompt in the queue, and the footer says so in the
  // place where "Tab focus" stood.
  state.turn.active = true;
  state.modes.interaction = config::InteractionMode::Review;
  state.session.profile_state = repo_profile::ProfileState::Stale;
  state.session.profile_workflow_count = 3;
  state.composer.queued_prompts = {"a", "b"};
  EXPECT_TRUE(paint(state, Size{160, 40})
                  .row(39)
                  .starts_with("└Model Two  Enter queue  mode review  profile stale:3  queue 2"));
  state.turn.active = false;
  // composer.completion is not set here: the slash text alone is enough for the footer to offer
  // completion. The turn was ended first, because its queue hint would take the same place.
  state.composer.text = "/he";
  EXPECT_TRUE(paint(state, Size{160, 40}).row(39).starts_with("└Model Two  Tab/Up/Down complete  mode"));
  // The text is still "/he", but with the focus elsewhere the completion hint must give way, and
  // Enter now opens the selected entry. The "─" in the last check makes sure that nothing follows
  // it in the footer.
  state.view.focus = Focus::Transcript;
  const std::string away = paint(state, Size{160, 40}).row(39);
  EXPECT_TRUE(away.starts_with("└Model Two  Tab focus  mode")) << away;
  EXPECT_NE(away.find("Ctrl-E events  Enter open─"), std::string::npos) << away;
}

TEST(Frame, CompletionGhostAndStrip) {
  // Needed for the role() calls in the assertions; paint() holds its own guard only while it
  // draws.
  const auto guard = theme::push_active(theme::ThemeName::Default);
  TuiState state = fresh_state();
  state.composer.text = "x";
  std::vector<ComposerSuggestion> five;
  for (int i = 1; i <= 5; ++i)
    five.push_back({"x" + std::to_string(i) + "yz", "a" + std::to_string(i), "d" + std::to_string(i)});
  // Index 1 selects "x2yz". The typed "x" stays a normal cell in column 1, and the remaining "2yz"
  // is drawn dim from column 2 on.
  state.composer.completion = ComposerCompletionState{"x", five, 1};
  Painted p = paint(state, Size{100, 40});
  EXPECT_TRUE(p.row(37).starts_with("│x2yz ")) << p.row(37);
  EXPECT_EQ(p.buffer.at(2, 37).attrs & term::kDim, term::kDim);
  EXPECT_EQ(p.buffer.at(2, 37).fg, role(theme::Role::SubtleText));
  EXPECT_EQ(p.buffer.at(1, 37).attrs & term::kDim, 0);
  EXPECT_TRUE(p.row(38).starts_with("│complete: a1 d1  a2 d2  a3 d3  +2 more ")) << p.row(38);
  // Columns on the strip: the border is 0 and "complete: " fills 1 to 10, so a1 starts at 11, a2
  // at 18, d2 at 21 and a3 at 25. Only the selected a2 is bold; three of the five candidates are
  // shown and the rest become "+2 more".
  const struct {
    std::uint16_t x;
    Color fg;
    bool bold;
  } cells[] = {{11, role(theme::Role::Secondary), false},
               {18, role(theme::Role::Accent), true},
               {21, role(theme::Role::SubtleText), false},
               {25, role(theme::Role::Secondary), false}};
  for (const auto& c : cells) {
    EXPECT_EQ(p.buffer.at(c.x, 38).fg, c.fg) << c.x;
    EXPECT_EQ((p.buffer.at(c.x, 38).attrs & term::kBold) != 0, c.bold) << c.x;
  }
  // A selected candidate that does not extend the text adds no ghost.
  state.composer.completion->suggestions[1].value = "other";
  p = paint(state, Size{100, 40});
  EXPECT_TRUE(p.row(37).starts_with("│x ")) << p.row(37);
}

TEST(Frame, CursorFollowsTheComposerText) {
  // At 40 rows the composer's border is on row 36, so its text rows are 37 and 38 and column 1 is
  // the first inside it. An empty text therefore puts the cursor at 1, 37.
  const struct {
    std::string composer;
    Focus focus;
    bool picker;
    std::optional<term::Position> cursor;
  } cases[] = {
      {"", Focus::Composer, false, term::Position{1, 37}},
      {"ab\nxy\xc3\xa9", Focus::Composer, false, term::Position{4, 38}},            // cells, not bytes
      {"\xe6\xbc\xa2\xe5\xad\x97", Focus::Composer, false, term::Position{5, 37}},  // two each
      // More lines than the box: the cursor stays on its last text row.
      {"a\n\n", Focus::Composer, false, term::Position{1, 38}},
      {"a\nb\nc\nd", Focus::Composer, false, term::Position{2, 38}},
      // The line's end in view, a cell left for the cursor before the border.
      {std::string(150, 'w'), Focus::Composer, false, term::Position{98, 37}},
      {"a", Focus::Transcript, false, std::nullopt},
      {"a", Focus::Composer, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TuiState state = fresh_state();
    state.composer.text = c.composer;
    state.view.focus = c.focus;
    // An open picker takes the cursor away even though the focus still says composer; an empty one
    // is enough.
    if (c.picker) state.pickers.model = ModelPickerState{};
    EXPECT_EQ(paint(state, Size{100, 40}).cursor, c.cursor) << c.composer;
  }
}

// Text of more lines than the composer holds shows its last lines, the
// cursor's line on the box's last text row; with suggestions, the line
// above the strip.
TEST(Frame, AComposerOfMoreLinesThanItsBoxShowsTheCursorsLine) {
  TuiState state = fresh_state();
  state.composer.text = "line one\nline two\nline three is hidden";
  Painted p = paint(state, Size{100, 40});
  EXPECT_TRUE(p.row(37).starts_with("│line two ")) << p.row(37);
  EXPECT_TRUE(p.row(38).starts_with("│line three is hidden ")) << p.row(38);
  // The last line has 20 characters after the border in column 0, so the cursor stands at 21. Of
  // the three lines the first is the one that scrolled out.
  EXPECT_EQ(p.cursor, (term::Position{21, 38}));
  EXPECT_TRUE(p.row(39).starts_with("└")) << p.row(39);
}

// A long answer streamed into the transcript costs per delta what a short
// one does: what the pane is built from stays within the box, and each
// frame writes its new text, the box moving up by half its height now and
// then instead of every row being written again for every new line. The
// screen shows every frame as drawn, and the newest words are in view.
TEST(Frame, AStreamingAnswerCostsPerDeltaWhatAShortOneDoes) {
  TuiState state = fresh_state();
  state.turn.active = true;
  state.turn.stage = TurnStage::Running;
  state.status = "streaming assistant response";
  state.turn.draft_text = "The answer";
  state.transcript.raw_selection = state.transcript.entries.size();
  const auto guard = theme::push_active(theme::ThemeName::Default);
  term::MemoryBackend backend(Size{160, 48});
  // One terminal serves all the frames. It can then write just what changed since the last one,
  // which is what the byte counts measure; a new terminal per frame would write the whole screen
  // each time.
  term::Terminal terminal(backend, term::ColorMode::Color);
  const auto frame = [&] { terminal.draw([&](term::Frame& f) { draw(f, state); }); };
  frame();
  // 100 lines of a dozen words, one word a delta and a frame; the bytes of
  // the first and of the last 40 lines.
  std::vector<std::size_t> written;
  for (int line = 0; line < 100; ++line) {
    // The number of writes so far marks where this line begins, so that the sum below covers its
    // twelve frames and nothing earlier.
    const std::size_t before = backend.writes().size();
    for (int word = 0; word < 12; ++word) {
      state.apply_runtime_event(controller::RuntimeEvent::AssistantDelta{
          fmt::format(" w{}-{}", line, word) + (word == 11 ? ".\n" : ""),
          session::ExecutionTrace{"tree-1", std::nullopt, std::nullopt, 0}});
      frame();
    }
    std::size_t bytes = 0;
    for (std::size_t i = before; i < backend.writes().size(); ++i) bytes += backend.writes()[i].size();
    written.push_back(bytes);
    // Moving the box instead of rewriting it must not change the result: after each line the
    // played-back screen still has to equal the frame.
    ASSERT_EQ(backend.screen(), terminal.last_frame()) << "line " << line;
    bool newest_shown = false;
    for (std::uint16_t y = 0; y < 48; ++y)
      newest_shown = newest_shown ||
                     backend.screen().row_text(y).find(fmt::format("w{}-11.", line)) != std::string::npos;
    ASSERT_TRUE(newest_shown) << "line " << line;
  }
  std::size_t early = 0;
  std::size_t late = 0;
  for (std::size_t i = 20; i < 60; ++i) early += written[i];
  for (std::size_t i = 60; i < 100; ++i) late += written[i];
  // Every row of the pane written once a line would be 40 × 40 rows of
  // 100 cells and more.
  EXPECT_LT(late, 60'000u);
  // The bound above allows 60,000 bytes for 40 lines of 12 frames, that is 480 frames at 125 bytes
  // each. This one lets the later lines cost half as much again as the earlier ones, plus a fixed
  // allowance, so a cost that grows with the length of the answer is caught.
  EXPECT_LT(late, early * 3 / 2 + 1000) << early << " " << late;

  // What the pane is built from: the box's worth of the draft, not all of it.
  for (int line = 0; line < 5000; ++line) state.turn.draft_text += fmt::format("more text {}\n", line);
  // 42 is the inside height of the pane at 48 rows: 4 go to the composer and 2 to the pane's own
  // border. The draft now has over 5,000 lines, yet the content built for the pane may not exceed
  // that height.
  EXPECT_LE(
      selected_entry_content_with_options(state, true, std::chrono::steady_clock::now(), 42).lines.size(),
      42u);
}

// A reply of one long line, no line break in it, streamed a few characters
// a delta: the panes that show it (the transcript following its end or
// scrolled, the Inspector's Selection tab scrolled into it) keep its wrap
// from frame to frame, and every frame is the one the whole text wrapped
// afresh gives: cuts in a word, in white space, by wide characters and
// joined clusters, and words longer than a row.
TEST(Frame, ALongOneLineReplyStreamedDrawsAsTheWholeReplyDoes) {
  const std::string pieces[] = {"the cache keeps ",
                                "each entry \xE4\xB8\xAD\xE4\xB8\xAD",
                                " until",
                                "   its time ",
                                "runs",
                                " out\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 ",
                                "averyveryverylongwordthatisfarlongerthananyrowofthepane",
                                "e\xCC\x81",
                                " and ",
                                "then drops it ",
                                "from memory"};
  struct Case {
    const char* name;
    bool navigator;
    bool follow;
    std::uint16_t scroll;
    std::uint16_t inspector_scroll;
  };
  const Case cases[] = {
      {"following, events hidden", false, true, 0, 0},
      {"scrolled, events shown", true, false, 4, 6},
  };
  for (const Case& c : cases) {
    TuiState state = live_turn_state();
    // live_turn_state already shows the Events list, so the toggle hides it for the first case.
    if (!c.navigator) state.toggle_navigator();
    state.view.inspector_tab = InspectorTab::Selection;
    state.turn.draft_text = "Here";
    state.transcript.follow = c.follow;
    state.transcript.scroll = c.scroll;
    state.transcript.inspector_scroll = c.inspector_scroll;
    for (int round = 0; round < 12; ++round) {
      for (const std::string& piece : pieces) {
        state.turn.draft_text += piece;
        // This frame may build on the wrap kept from the previous, shorter text. The draft is then
        // swapped for "x" and drawn, which displaces what was kept, and the third draw wraps the
        // full text anew; both golden texts must agree. Each drawn() call has its own terminal, so
        // the screen itself carries nothing over.
        const std::string kept = golden_text(drawn(state, Size{90, 30})->backend);
        std::string reply = std::exchange(state.turn.draft_text, "x");
        (void)drawn(state, Size{90, 30});  // another text: the panes wrap afresh
        state.turn.draft_text = std::move(reply);
        ASSERT_EQ(kept, golden_text(drawn(state, Size{90, 30})->backend))
            << c.name << ", " << state.turn.draft_text.size() << " bytes";
      }
    }
    if (c.follow) {
      // Checked only when following: the last piece added must be in view at the end, whereas a
      // scrolled pane may well stand above it.
      EXPECT_NE(golden_text(drawn(state, Size{90, 30})->backend).find("from memory"), std::string::npos);
    }
  }
}

// A line longer than the composer shows its end, where the cursor is: the
// cursor stands on the cell after the text, inside the box, and the box's
// right border stays where it is. The text itself is left as typed.
TEST(Frame, ALineLongerThanTheComposerShowsItsEndWithTheCursor) {
  // Words that tell each part of the line from the others.
  const auto words = [](std::size_t count) {
    std::string out;
    // Each word is five cells wide with its space, so words(20) has 100 characters and words(35)
    // has 175. The modulo keeps the number at three digits, and with it the width.
    for (std::size_t n = 1; n <= count; ++n) out += fmt::format("w{:03} ", n % 1000);
    return out;
  };
  std::string cjk;
  for (int i = 0; i < 50; ++i) cjk += "\xe6\xbc\xa2\xe5\xad\x97";  // 200 cells
  const std::string family =
      "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
  // The four bytes taken off are those of " END", which makes the whole text exactly 102,400
  // bytes. The distinct ending shows that the end of the line is in view and not some other
  // stretch of it.
  const std::string paste = std::string(100 * 1024 - 4, 'x') + " END";
  struct Case {
    const char* name;
    Size size;
    std::string composer;
    std::uint16_t row;  // the row the cursor's line is on
    std::string shown;  // what that row shows inside the box
    term::Position cursor;
  };
  const std::string long_line = words(35).substr(0, 173);  // 173 characters
  // Inside the border there are 158 cells at 160 columns and 78 at 80; one is kept for the cursor,
  // so 157 or 77 show text. Wide characters cannot be halved: 77 cells hold 38 of them, 76 cells,
  // which leaves two blanks and puts the cursor at 77. At 24 rows the composer's text rows are 21
  // and 22.
  const Case cases[] = {
      {"173 characters at 160 columns",
       {160, 40},
       long_line,
       37,
       long_line.substr(173 - 157) + " ",
       {158, 37}},
      {"a prompt over 76 characters at 80",
       {80, 24},
       words(20),
       21,
       words(20).substr(100 - 77) + " ",
       {78, 21}},
      {"wide characters, cut between two",
       {80, 24},
       cjk,
       21,
       cjk.substr(cjk.size() - 38 * 3) + "  ",
       {77, 21}},
      {"a 100 KB paste", {160, 40}, paste, 37, paste.substr(paste.size() - 157) + " ", {158, 37}},
      {"the second line long",
       {80, 24},
       "first\n" + words(20),
       22,
       words(20).substr(100 - 77) + " ",
       {78, 22}},
      {"a joined emoji is two cells",
       {80, 24},
       family + " c",
       21,
       family + " c" + std::string(74, ' '),
       {5, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = fresh_state();
    state.composer.text = c.composer;
    const Painted p = paint(state, c.size);
    // The whole row is compared, so text pushed over either border or a border out of place fails
    // here too.
    EXPECT_EQ(p.row(c.row), "│" + c.shown + "│");
    EXPECT_EQ(p.cursor, c.cursor);
    EXPECT_EQ(state.composer.text, c.composer);
  }
}

TEST(Frame, ApprovalButtonsShowTheSelection) {
  for (const ApprovalButton selected : {ApprovalButton::Approve, ApprovalButton::Deny}) {
    TuiState state = fresh_state();
    state.approvals.pending = PendingApproval{bash_request("make"), {}, selected};
    const Painted p = paint(state, Size{100, 40}, theme::ThemeName::Daylight);
    // paint() has already dropped its guard, and role() and warning_color() below must read the
    // same theme as the frame did.
    const auto guard = theme::push_active(theme::ThemeName::Daylight);
    int y = -1;
    for (std::uint16_t row = 0; row < 40 && y < 0; ++row) {
      // The dialog's height is not assumed; the row is found by both buttons and the hint
      // together, so other text that holds "Approve" or "Deny" cannot be taken for it.
      if (p.row(row).find(" Approve     Deny    Enter submit") != std::string::npos) y = row;
    }
    ASSERT_GE(y, 0);
    const auto at = [&](std::string_view text) {
      // The needle starts with the button's padding space, so one column further is its first
      // letter, whose cell has the colours of the label.
      return p.buffer.at(static_cast<std::uint16_t>(p.column_of(static_cast<std::uint16_t>(y), text) + 1),
                         static_cast<std::uint16_t>(y));
    };
    const Cell approve = at(" Approve ");
    const Cell deny = at(" Deny ");
    const theme::Rgb warning = theme::warning_color();
    // The text colour on the warning fill is derived from that fill, so the expected value is
    // computed the same way instead of being named by a role.
    const theme::Rgb on_warning = theme::contrast_text_color(warning);
    if (selected == ApprovalButton::Approve) {
      EXPECT_EQ(approve.fg, role(theme::Role::OnSuccess));
      EXPECT_EQ(approve.bg, role(theme::Role::Success));
      EXPECT_TRUE(approve.attrs & term::kBold);
      EXPECT_EQ(deny.fg, role(theme::Role::Secondary));
      EXPECT_EQ(deny.bg, role(theme::Role::Panel));
    } else {
      EXPECT_EQ(deny.fg, Color::rgb(on_warning.r, on_warning.g, on_warning.b));
      EXPECT_EQ(deny.bg, Color::rgb(warning.r, warning.g, warning.b));
      EXPECT_TRUE(deny.attrs & term::kBold);
      EXPECT_EQ(approve.fg, role(theme::Role::Secondary));
      EXPECT_EQ(approve.bg, role(theme::Role::Panel));
      EXPECT_FALSE(approve.attrs & term::kBold);
    }
    EXPECT_TRUE(p.shows("┌Guarded Mode"));
    EXPECT_TRUE(p.shows("Approval required for bash (runs shell)"));
  }
}

// The body of a long request scrolls with the dialog's keys; a mark on the
// body's border tells of text above or below it.
TEST(Frame, ApprovalBodyScrollsAndMarksWhatLiesBeyond) {
  const Size size{120, 40};
  TuiState state = fresh_state();
  // The keys work out how far the body can scroll from this area, so it has to match the painted
  // size or End would stop at a different row.
  state.view.screen_area = term::Rect{0, 0, size.width, size.height};
  // Sixty line breaks put the last command 60 lines below the first, well out of the dialog's body
  // at 40 rows. The first painting must therefore show the start and the mark below, but not the
  // end.
  state.approvals.pending = PendingApproval{
      bash_request("echo hello" + std::string(60, '\n') + "touch HIDDEN"), {}, ApprovalButton::Approve};
  const auto painted = [&] { return paint(state, size); };

  Painted p = painted();
  EXPECT_TRUE(p.shows("│Target: echo hello"));
  EXPECT_TRUE(p.shows("└↓ more─"));
  EXPECT_FALSE(p.shows("↑ more"));
  EXPECT_FALSE(p.shows("touch HIDDEN"));

  handle_approval_key(state, term::KeyCode::End);
  const std::uint16_t end =
      approval_body_end_scroll(state.approvals.pending->request, state.view.screen_area);
  EXPECT_GT(end, 0);
  EXPECT_EQ(state.approvals.pending->scroll, end);
  p = painted();
  const term::Rect body = approval_body_area(state.view.screen_area);
  // The body area starts at body.y, so its last row is body.y + body.height - 1; at the end of the
  // scroll the last command must stand exactly there.
  const auto last_body_row = static_cast<std::uint16_t>(body.y + body.height - 1);
  EXPECT_NE(p.row(last_body_row).find("│touch HIDDEN "), std::string::npos) << p.row(last_body_row);
  EXPECT_TRUE(p.shows("┌↑ more─"));
  EXPECT_FALSE(p.shows("↓ more"));
  handle_approval_key(state, term::KeyCode::Down);  // no further than the end
  EXPECT_EQ(state.approvals.pending->scroll, end);

  handle_approval_key(state, term::KeyCode::PageUp);  // a page keeps one row of the one before
  // The step is the body's height less one, so the row that was on top is the bottom one after
  // PageUp. From here there is text on both sides, and both marks show.
  EXPECT_EQ(state.approvals.pending->scroll, end - (body.height - 1));
  p = painted();
  EXPECT_TRUE(p.shows("↑ more"));
  EXPECT_TRUE(p.shows("↓ more"));
  handle_approval_key(state, term::KeyCode::PageDown);
  EXPECT_EQ(state.approvals.pending->scroll, end);
  handle_approval_key(state, term::KeyCode::Home);
  EXPECT_EQ(state.approvals.pending->scroll, 0);
  // At the top already, so this must stay at 0 and not wrap around to a large offset.
  handle_approval_key(state, term::KeyCode::Up);
  EXPECT_EQ(state.approvals.pending->scroll, 0);
  handle_approval_key(state, term::KeyCode::Down);
  handle_approval_key(state, term::KeyCode::Down);
  EXPECT_EQ(state.approvals.pending->scroll, 2);
  // Scrolling answers nothing.
  ASSERT_TRUE(state.approvals.pending);
  EXPECT_TRUE(state.transcript.entries.empty());

  // Before the first frame the size is unknown: End goes far, the frame
  // shows the end all the same.
  state.view.screen_area = {};
  // Without an area there is no end to work out, so the offset may lie far beyond it. The drawing
  // has to limit it again, and must not show the mark for more text below.
  handle_approval_key(state, term::KeyCode::End);
  p = painted();
  EXPECT_NE(p.row(last_body_row).find("│touch HIDDEN "), std::string::npos) << p.row(last_body_row);
  EXPECT_FALSE(p.shows("↓ more"));

  // A text that fits has no mark.
  state.approvals.pending->request = bash_request("make");
  EXPECT_FALSE(painted().shows("more─"));
}

TEST(Frame, ApprovalShowsAPatchAsItsLines) {
  TuiState state = fresh_state();
  approval::ApprovalRequest request;
  request.tool_name = "apply_patch";
  // The patch holds line breaks and quotes, which JSON would write as \n and \". The last two
  // checks look for those escapes and must not find them: the patch has to appear as real lines.
  request.arguments = {{"path", "hello.txt"}, {"patch", "@@ -1 +1 @@\n-helo \"world\"\n+hello \"world\"\n"}};
  state.approvals.pending = PendingApproval{std::move(request), {}, ApprovalButton::Approve};
  const Painted p = paint(state, Size{120, 40});
  EXPECT_TRUE(p.shows("│patch:"));
  EXPECT_TRUE(p.shows("│@@ -1 +1 @@ "));
  EXPECT_TRUE(p.shows("│-helo \"world\" "));
  EXPECT_TRUE(p.shows("│+hello \"world\" "));
  EXPECT_FALSE(p.shows("\\n"));
  EXPECT_FALSE(p.shows("\\\""));
}

// While the selection grows, its view shows the newest text; a scroll by
// the user holds it where it is, End follows again.
TEST(Frame, AGrowingDraftShowsItsNewestTextUntilTheUserScrolls) {
  const Size size{120, 40};
  TuiState state = fresh_state();
  state.view.screen_area = term::Rect{0, 0, size.width, size.height};
  state.apply_runtime_event(controller::RuntimeEvent::UserPrompt{"count"});
  state.turn.active = true;
  const auto line = [](int n) { return fmt::format("line {:03}", n); };
  // Sends the lines as separate deltas through the event path, as a reply arrives, so the view has
  // to follow by itself; no selection or scroll is set by hand.
  const auto stream = [&](int from, int to) {
    for (int n = from; n <= to; ++n) {
      state.apply_runtime_event(controller::RuntimeEvent::AssistantDelta{line(n) + "\n", {}});
    }
  };
  stream(1, 150);
  Painted p = paint(state, size);
  EXPECT_TRUE(p.shows("│" + line(150) + " "));
  EXPECT_FALSE(p.shows(line(1) + " "));
  // The expanded view shows the same selection and has to follow the newest text just as the pane
  // does.
  state.view.expanded = ExpandedView::Entry;
  EXPECT_TRUE(paint(state, size).shows("│" + line(150) + " "));
  state.view.expanded = ExpandedView::Closed;

  state.view.focus = Focus::Transcript;
  state.handle_page_navigation(-10);  // ten rows up from the newest
  p = paint(state, size);
  EXPECT_TRUE(p.shows("│" + line(140) + " "));
  EXPECT_FALSE(p.shows(line(141)));
  EXPECT_FALSE(p.shows(line(1) + " "));
  stream(151, 151);
  p = paint(state, size);
  EXPECT_TRUE(p.shows("│" + line(140) + " "));
  EXPECT_FALSE(p.shows(line(151)));

  // The argument false stands for End. It returns to the newest text and takes up following again.
  state.handle_edge_navigation(false);  // End
  EXPECT_TRUE(paint(state, size).shows("│" + line(151) + " "));
}

TEST(Frame, PickerRows) {
  // The selected row starts with ">>" and the others with three spaces, so each needle also checks
  // where the selection is: index 1 in the models, 0 in the sessions.
  const Painted models = paint(model_picker_state(), Size{160, 40});
  EXPECT_TRUE(models.shows("   [default] ready       Model One (m1)  nodes=3  ready: 3 available node(s)"));
  EXPECT_TRUE(models.shows(">> [       ] waiting     Model Two (m2)  nodes=0  waiting: 0 available nodes"));
  EXPECT_TRUE(
      models.shows("   [       ] ready       m-small (m-small)  nodes=?  ready: availability was not "
                   "explicitly reported"));

  const Painted sessions = paint(session_picker_state(), Size{160, 40});
  EXPECT_TRUE(
      sessions.shows(">> 03-07 14:05 abcdef01  12ev (untitled)  ...rather-long-workspace-path/of/fifty/b ⚠"));
  EXPECT_TRUE(sessions.shows("   03-06 09:30 01234567 1204ev Refactor the parser  /srv/p  "));
  EXPECT_TRUE(sessions.shows("└Enter resume  Esc close─"));

  ModelPickerState none;
  // The filter matches neither the name nor the id of the one model, so the list is empty although
  // models are present. The filter text itself is still shown.
  none.filter = "zz";
  none.models = {model_of("m1", "Model One", 3, true)};
  TuiState empty = fresh_state();
  empty.pickers.model = none;
  const Painted nothing = paint(empty, Size{160, 40});
  EXPECT_TRUE(nothing.shows("│No matching models."));  // not indented: nothing is selected
  EXPECT_TRUE(nothing.shows("│zz"));
}

TEST(Frame, SessionRowCutsAtCharacterBoundaries) {
  TuiState state = fresh_state();
  SessionPickerState picker;
  // 8 bytes would end inside "é"; the cwd's last 37 bytes would start inside "ü".
  picker.sessions = {session_of("abcdefg\xc3\xa9xyz", "2026-01-02T03:04:05Z", 1, "t",
                                "/p/" + std::string(10, 'q') + "\xc3\xbc" + std::string(36, 'r'), "quit")};
  state.pickers.session = picker;
  const Painted p = paint(state, Size{200, 40});
  EXPECT_TRUE(p.shows(">> 01-02 03:04 abcdefg   1ev t  ..." + std::string(36, 'r') + "  "));
}

TEST(Frame, ExpandedViewCoversEverything) {
  // Starts with the model picker open, to show that the expanded view is drawn in its place and
  // not beneath it.
  TuiState state = model_picker_state();
  state.view.expanded = ExpandedView::Entry;
  state.transcript.raw_selection = 6;  // the reply
  const Painted p = paint(state, Size{100, 40});
  EXPECT_FALSE(p.shows("Model Picker"));
  EXPECT_TRUE(p.row(0).starts_with("┌Assistant─"));
  EXPECT_TRUE(p.row(39).starts_with("└Esc close  Up/Down scroll─"));
  // A default Color means the terminal's own colours, so the expanded view is not painted with the
  // theme's background or border.
  EXPECT_EQ(p.buffer.at(0, 0).fg, Color());
  EXPECT_EQ(p.buffer.at(50, 20).bg, Color());
  state.view.expanded = ExpandedView::Inspector;
  EXPECT_TRUE(paint(state, Size{100, 40}).row(39).starts_with("└Esc close  Up/Down scroll  1/2/3 tabs─"));
}

// End in the expanded view puts the content's last line on the box's last
// row, Down stops there and Up brings the line before back at once; an
// offset left far past the end (End in the pane) shows the last page too.
TEST(Frame, ExpandedViewEndsWhereItsContentEnds) {
  const Size size{60, 14};
  // Row 13 is the bottom border, so the content ends on row 12.
  const auto last_inner_row = static_cast<std::uint16_t>(size.height - 2);
  const auto row_text = [](int n) { return fmt::format("row {:02}", n); };
  std::string body;
  // The last row gets no line break, so the content ends with "row 40" and not with an empty line.
  for (int n = 1; n <= 40; ++n) body += row_text(n) + (n < 40 ? "\n" : "");
  TuiState state = fresh_state();
  state.push_transcript_entry(entry_of("Assistant", body));
  state.view.focus = Focus::Transcript;
  state.view.inspector_tab = InspectorTab::Selection;
  state.view.screen_area = term::Rect{0, 0, size.width, size.height};

  for (const ExpandedView view : {ExpandedView::Entry, ExpandedView::Inspector}) {
    SCOPED_TRACE(view == ExpandedView::Entry ? "entry" : "Inspector");
    state.view.expanded = view;
    // A reference, so it shows the offset after each key without being read again. The two views
    // scroll separate fields.
    const std::uint16_t& offset =
        view == ExpandedView::Entry ? state.transcript.scroll : state.transcript.inspector_scroll;
    handle_expanded_view_key(state, term::KeyEvent{term::KeyCode::End});
    const std::uint16_t end = offset;
    EXPECT_EQ(end, expanded_end_scroll(state, state.view.screen_area));
    Painted p = paint(state, size);
    EXPECT_NE(p.row(last_inner_row).find("│" + row_text(40) + " "), std::string::npos)
        << p.row(last_inner_row);
    for (int i = 0; i < 3; ++i) handle_expanded_view_key(state, term::KeyEvent{term::KeyCode::Down});
    handle_expanded_view_key(state, term::KeyEvent{term::KeyCode::PageDown});
    // Three times Down and a page went nowhere. If the offset had grown unseen, the Up that
    // follows would not bring row 39 into view at once.
    EXPECT_EQ(offset, end);
    EXPECT_NE(paint(state, size).row(last_inner_row).find("│" + row_text(40) + " "), std::string::npos);
    handle_expanded_view_key(state, term::KeyEvent{term::KeyCode::Up});
    EXPECT_EQ(offset, end - 1);
    p = paint(state, size);
    EXPECT_NE(p.row(last_inner_row).find("│" + row_text(39) + " "), std::string::npos)
        << p.row(last_inner_row);
    handle_expanded_view_key(state, term::KeyEvent{term::KeyCode::Home});
    EXPECT_EQ(offset, 0);
  }

  // End in the transcript pane with the Events list shown goes far; the
  // expanded view opened after it shows the last page.
  state.view.expanded = ExpandedView::Closed;
  // With the list hidden, End would select the last entry instead of scrolling, so the list is
  // shown first.
  state.view.navigator_visible = true;
  state.handle_edge_navigation(false);
  EXPECT_EQ(state.transcript.scroll, transcript_end_scroll(state, state.view.screen_area));
  state.view.expanded = ExpandedView::Entry;
  const Painted p = paint(state, size);
  EXPECT_NE(p.row(last_inner_row).find("│" + row_text(40) + " "), std::string::npos) << p.row(last_inner_row);
  handle_expanded_view_key(state, term::KeyEvent{term::KeyCode::Up});
  // The pane beside the Events list has fewer rows than the full screen, so its end offset is
  // larger than the expanded view's. Up has to start from the end as drawn here, not from the
  // stored number.
  EXPECT_EQ(state.transcript.scroll, expanded_end_scroll(state, state.view.screen_area) - 1);
}

// The panes end as the expanded view does: End puts the content's last line
// on the box's last row, Down and PgDn stop there, Up brings the line
// before back at once; an offset left far past the end shows the last page.
TEST(Frame, PanesEndWhereTheirContentEnds) {
  const Size size{100, 30};
  // The last row inside the boxes above the composer (4 rows, its border
  // included) and their own bottom border.
  const auto last_inner_row = static_cast<std::uint16_t>(size.height - 6);
  const auto row_text = [](int n) { return fmt::format("row {:02}", n); };
  std::string body;
  for (int n = 1; n <= 60; ++n) body += row_text(n) + (n < 60 ? "\n" : "");
  struct Case {
    const char* name;
    Focus focus;
    bool events_shown;
    bool by_pages;  // End selects the last entry here: PgDn is what scrolls
  };
  const Case cases[] = {
      {"transcript, Events shown", Focus::Transcript, true, false},
      {"transcript, Events hidden", Focus::Transcript, false, true},
      {"Inspector", Focus::Inspector, false, false},
      {"Inspector, Events shown", Focus::Inspector, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = fresh_state();
    state.push_transcript_entry(entry_of("Assistant", body));
    state.view.navigator_visible = c.events_shown;
    state.view.focus = c.focus;
    state.view.inspector_tab = InspectorTab::Selection;
    state.view.screen_area = term::Rect{0, 0, size.width, size.height};
    const bool inspector = c.focus == Focus::Inspector;
    const std::uint16_t& offset = inspector ? state.transcript.inspector_scroll : state.transcript.scroll;
    // The expected end comes from the same area as the keys use. It must be above 0, or the checks
    // for stopping at the end would pass without any scrolling.
    const std::uint16_t end = inspector ? inspector_end_scroll(state, state.view.screen_area)
                                        : transcript_end_scroll(state, state.view.screen_area);
    ASSERT_GT(end, 0);
    const auto last_row_shows = [&](int n) {
      const Painted p = paint(state, size);
      // The row's text is attached to the result, so a failure shows what stood there instead.
      return ::testing::AssertionResult(p.row(last_inner_row).find(row_text(n) + " ") != std::string::npos)
             << p.row(last_inner_row);
    };

    if (c.by_pages) {
      // Twenty pages of ten are 200 rows, far more than the 60-line body, so the offset has to be
      // held at the end.
      for (int i = 0; i < 20; ++i) state.handle_page_navigation(10);
    } else {
      state.handle_edge_navigation(false);
    }
    EXPECT_EQ(offset, end);
    EXPECT_TRUE(last_row_shows(60));
    // (Down with the Events list hidden moves the selection instead.)
    if (!c.by_pages) state.handle_vertical_navigation(1);
    state.handle_page_navigation(10);
    EXPECT_EQ(offset, end);
    state.handle_page_navigation(-1);
    EXPECT_EQ(offset, end - 1);
    EXPECT_TRUE(last_row_shows(59));
    // More than the whole content: the offset has to stop at 0 and not go below it.
    state.handle_page_navigation(-100);
    EXPECT_EQ(offset, 0);

    // An offset left far past the end (a longer entry, a smaller window)
    // is drawn as the last page, and moving up starts from there.
    (inspector ? state.transcript.inspector_scroll : state.transcript.scroll) = kScrollEnd;
    // While following, the view shows the end whatever the offset is. Turning that off makes the
    // frame depend on the offset that was just set.
    state.transcript.follow = false;
    EXPECT_TRUE(last_row_shows(60));
    state.handle_page_navigation(-1);
    EXPECT_EQ(offset, end - 1);
  }
}

TEST(Frame, EventsSelectionPastTheEndShowsTheLastRow) {
  TuiState state = fresh_state();
  state.push_transcript_entry(entry_of("You", "one"));
  state.push_transcript_entry(entry_of("Assistant", "two"));
  state.push_transcript_entry(entry_of("You", "three"));
  state = with_events(std::move(state), Focus::Events);
  // There are three rows, so 7 is out of range; the mark has to appear on the last one, index 2,
  // which is row 3 inside the border.
  state.transcript.navigator_selection = 7;
  const Painted p = paint(state, Size{100, 40});
  EXPECT_TRUE(p.row(1).starts_with("│    YOU  one")) << p.row(1);
  EXPECT_TRUE(p.row(3).starts_with("│>>  YOU  three")) << p.row(3);

  TuiState empty = with_events(fresh_state(), Focus::Events);
  EXPECT_TRUE(paint(empty, Size{100, 40}).row(1).starts_with("│No transcript yet."));
  empty.turn.active = true;  // the live row takes its place
  EXPECT_FALSE(paint(empty, Size{100, 40}).shows("No transcript yet."));
}

TEST(Frame, EventsListScrollsToTheSelection) {
  TuiState state = fresh_state();
  // Numbered messages tell the rows apart, and the two kinds alternate: even numbers are YOU and
  // odd ones AI.
  for (int i = 0; i < 60; ++i)
    state.push_transcript_entry(entry_of(i % 2 ? "Assistant" : "You", "message " + std::to_string(i)));
  state = with_events(std::move(state), Focus::Events);
  // 100x40: the Events box has 12 rows, 10 inside.
  const Painted last = paint(state, Size{100, 40});
  // The last push left message 59 selected. Ten rows fit, so the list runs from 50 on row 1 to 59
  // on row 10. With message 3 selected below, the list starts at its first row and the selection
  // is on row 4.
  EXPECT_TRUE(last.row(10).starts_with("│>>  AI   message 59")) << last.row(10);
  EXPECT_TRUE(last.row(1).starts_with("│    YOU  message 50")) << last.row(1);
  state.transcript.navigator_selection = 3;
  const Painted early = paint(state, Size{100, 40});
  EXPECT_TRUE(early.row(1).starts_with("│    YOU  message 0")) << early.row(1);
  EXPECT_TRUE(early.row(4).starts_with("│>>  AI   message 3")) << early.row(4);
}

TEST(Frame, AnySizeDrawsInsideTheBuffer) {
  TuiState state = with_events(conversation_state(), Focus::Composer);
  state.composer.text = "line one\nline two\nline three";
  // The approval and both pickers are set at once, so each size runs the layout of all the
  // dialogs, not just that of the panes.
  state.approvals.pending = PendingApproval{bash_request("make"), {}, ApprovalButton::Approve};
  state.pickers.model = model_picker_state().pickers.model;
  state.pickers.session = session_picker_state().pickers.session;
  // Includes sizes with no cells, with one side zero, and too small for a border to have an
  // inside, where a subtraction on unsigned sizes could wrap around.
  const Size sizes[] = {{0, 0},  {1, 1},  {0, 24}, {80, 0},    {2, 2},   {3, 1},
                        {20, 5}, {5, 20}, {80, 3}, {300, 100}, {1000, 2}};
  for (const ExpandedView view : {ExpandedView::Closed, ExpandedView::Entry}) {
    state.view.expanded = view;
    for (const Size size : sizes) {
      const Painted p = paint(state, size);
      EXPECT_EQ(p.buffer.size(), size);
      // The cursor is hidden under the pickers; everything else stays in the buffer.
      EXPECT_EQ(p.cursor, std::nullopt);
    }
  }
  state.pickers.model.reset();
  state.pickers.session.reset();
  state.view.expanded = ExpandedView::Closed;
  // No room inside the box: the cursor stands where the box's inside starts.
  EXPECT_EQ(paint(state, Size{1, 1}).cursor, (term::Position{1, 1}));
}

TEST(Frame, OutsideTextNeverReachesTheTerminalRaw) {
  for (const Size size : {Size{80, 24}, Size{200, 50}}) {
    for (const Focus focus : {Focus::Events, Focus::Transcript}) {
      TuiState shown = hostile_state();
      shown.view.focus = focus;
      // Row 1 of the Events list is the file content, the entry with most of the control
      // characters.
      shown.transcript.navigator_selection = 1;
      const std::unique_ptr<Drawn> d = drawn(shown, size);
      const std::string& bytes = d->backend.writes().back();
      // A plain escape byte is not in this list, since the renderer writes its own sequences with
      // it. Looked for are those that only the entry texts could have brought in.
      for (const std::string_view bad : {"\x07", "\x1b]", "\xc2\x9b", "\x08", "\x7f", "\x1b[?1049l", "\t"}) {
        EXPECT_EQ(bytes.find(bad), std::string::npos) << "raw " << ::testing::PrintToString(std::string(bad));
      }
      const term::Buffer& screen = d->backend.screen();
      for (std::uint16_t y = 0; y < screen.size().height; ++y) {
        for (std::uint16_t x = 0; x < screen.size().width; ++x) {
          for (const char byte : screen.at(x, y).symbol) {
            // UTF-8 bytes from 0x80 up are negative where char is signed and would fail the test
            // for 0x20, so the comparison is made on the unsigned value. That also means a
            // two-byte C1 control passes here; the search in the bytes above covers it.
            const auto b = static_cast<unsigned char>(byte);
            EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "control byte in cell " << x << "," << y;
          }
        }
      }
    }
  }
}

struct Scene {
  std::string name;
  // A function and not a stored state, so each size gets a state built anew and nothing carries
  // over from the frame before.
  std::function<TuiState()> make;
};

// The names become part of the golden files' names: renaming a scene needs its files renamed or
// written again. The fourteen scenes at two sizes make 28 files.
std::vector<Scene> main_scenes() {
  return {
      {"empty", fresh_state},
      {"conversation", conversation_state},
      {"focus_events", [] { return with_events(conversation_state(), Focus::Events); }},
      {"focus_composer", [] { return with_events(conversation_state(), Focus::Composer); }},
      {"inspector_status", [] { return inspector_on(conversation_state(), InspectorTab::Status, 0); }},
      {"inspector_selection", [] { return inspector_on(conversation_state(), InspectorTab::Selection, 2); }},
      {"inspector_diff", [] { return inspector_on(conversation_state(), InspectorTab::Diff, 2); }},
      {"approval", frame_with_approval},
      {"model_picker", model_picker_state},
      {"session_picker", session_picker_state},
      {"expanded_entry", [] { return expanded_state(ExpandedView::Entry); }},
      {"expanded_inspector", [] { return expanded_state(ExpandedView::Inspector); }},
      {"live_turn", live_turn_state},
      {"completion", completion_state},
  };
}

TEST(FrameGolden, MainViewsAtTwoSizes) {
  for (const Scene& scene : main_scenes()) {
    for (const Size size : {Size{80, 24}, Size{120, 40}}) {
      SCOPED_TRACE(scene.name);
      // Gives names such as "approval_80x24". The size is in the name, so both frames of a scene
      // are kept side by side.
      expect_golden(scene.name + "_" + std::to_string(size.width) + "x" + std::to_string(size.height),
                    scene.make(), size);
    }
  }
}

TEST(FrameGolden, TinyHugeAndHostile) {
  // At 20 x 5 the composer's four rows leave hardly any room for the rest, and at 300 x 100 most
  // of the screen is empty; both show how the split behaves away from usual sizes.
  expect_golden("tiny_20x5", with_events(conversation_state(), Focus::Events), Size{20, 5});
  expect_golden("huge_300x100", with_events(conversation_state(), Focus::Events), Size{300, 100});
  expect_golden("hostile_80x24", hostile_state(), Size{80, 24});
  expect_golden("hostile_120x40", hostile_state(), Size{120, 40});
}

}  // namespace
}  // namespace kelvane::tui
