// End to end: the built `kelvane` in a real terminal (tmux) against the
// stand-in service, driven by keys as a person would: a prompt and its
// streamed reply, an approval in guarded mode, a turn cancelled with Esc,
// the help and both pickers, a resize, quitting, then `kelvane resume`
// showing the recap of the same session. Then what the user must be able
// to read in the layout the interface starts in: answers short and long,
// a long command to approve, and why the service cannot be reached; a
// prompt typed after a failed turn, and the end of a long expanded entry
// and of the panes. A new session shows no recap; the account screen
// brings the interface back on the session it showed, with the unsent text.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "session/record/session_event.hpp"
#include "session/store/consistency.hpp"
#include "session/store/session_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_session.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::Reply;
using kelvane::testing::TmuxSession;
using namespace std::chrono_literals;

constexpr std::string_view kChatPath = "/v1/chat/completions";

class InterfaceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    std::filesystem::create_directories(workspace());
    hosted::serve_catalogue(svc_);
    hosted::serve_remote_sessions(svc_);
    hosted::serve_cancel(svc_, 200, 200);
  }

  std::filesystem::path workspace() const { return home_.path() / "work"; }
  std::filesystem::path sessions_dir() const {
    return home_.path() / ".local" / "share" / "kelvane" / "sessions";
  }

  testing::EnvMap env() const {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = svc_.base_url();
    env["KELVANE_API_KEY"] = "k1";
    return env;
  }

  std::unique_ptr<TmuxSession> start(std::vector<std::string> args, int width = 120, int height = 40) {
    return std::make_unique<TmuxSession>(KELVANE_BINARY, std::move(args), env(), workspace(), width, height);
  }

  /// The one session on disk.
  session::SessionMetadata only_session() const {
    const auto sessions = session::SessionStore(sessions_dir()).list_sessions();
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.empty() ? session::SessionMetadata{} : sessions.front();
  }

  testing::TempDir home_;
  testing::StandIn svc_;
};

TEST_F(InterfaceEndToEnd, AWholeSessionThenItsResume) {
  svc_.on("POST", std::string(kChatPath))
      // 1: a reply streamed in two pieces.
      .sse({hosted::content_delta("Hello from"), testing::pause(400ms),
            hosted::content_delta(" the stand-in"), hosted::finish("stop"), hosted::done()})
      // 2: a command that needs approval in guarded mode, then the answer.
      .reply(hosted::calls("c1", "bash", R"({"command":"echo approved > approved.txt"})"))
      .reply(hosted::answer("The file is written"))
      // 3: a reply that stalls until the turn is cancelled.
      .sse({hosted::content_delta("Thinking hard"), testing::pause(30s), hosted::finish("stop"),
            hosted::done()});

  auto tui = start({"--safety-mode", "guarded"});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  EXPECT_TRUE(tui->wait_for_screen("mode apply")) << tui->screen();

  // A prompt and its streamed reply.
  tui->type("say hello");
  tui->keys({"Enter"});
  // The draft streams in the transcript pane; the turn then ends on its
  // answer, and the Events list holds the reply.
  ASSERT_TRUE(tui->wait_for_screen("Hello from")) << tui->screen();
  ASSERT_TRUE(tui->wait_for_all({"Hello from the stand-in", "Busy: no"})) << tui->screen();
  tui->keys({"C-e"});
  ASSERT_TRUE(tui->wait_for_screen("Hello from the stand-in")) << tui->screen();

  // An approval: the dialog, then Enter on the highlighted Approve.
  tui->type("write the file");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Approval required for bash")) << tui->screen();
  EXPECT_TRUE(tui->wait_for_screen("Guarded Mode")) << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("The file is written")) << tui->screen();
  EXPECT_TRUE(std::filesystem::exists(workspace() / "approved.txt"));

  // A turn cancelled with Esc while its reply stalls.
  tui->type("think");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Thinking hard")) << tui->screen();
  tui->keys({"Escape"});
  // The acknowledgement sets the status line too: waited for, so that it
  // cannot overwrite the status of the command typed next.
  ASSERT_TRUE(tui->wait_for_screen("cancel acknowledged")) << tui->screen();

  // The help, then the model picker and the session picker, each closed.
  tui->type("/help");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("command reference shown")) << tui->screen();
  tui->keys({"C-t"});
  ASSERT_TRUE(tui->wait_for_screen("Model Picker (type to filter)")) << tui->screen();
  tui->keys({"Escape"});
  ASSERT_TRUE(tui->wait_until_gone("Model Picker")) << tui->screen();
  tui->keys({"C-p"});
  ASSERT_TRUE(tui->wait_for_screen("Saved Sessions")) << tui->screen();
  tui->keys({"Escape"});
  ASSERT_TRUE(tui->wait_until_gone("Saved Sessions")) << tui->screen();

  // A smaller window: the frame is redrawn for it, nothing of the wider
  // frame stays.
  tui->resize(60, 20);
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  for (const std::string& row : [&] {
         std::vector<std::string> rows;
         std::string screen = tui->screen();
         std::size_t start = 0;
         while (start < screen.size()) {
           const auto end = screen.find('\n', start);
           rows.push_back(screen.substr(start, end - start));
           if (end == std::string::npos) break;
           start = end + 1;
         }
         return rows;
       }()) {
    EXPECT_LE(row.size(), 60u * 4) << row;  // bytes: box characters are three each
  }

  // Quit: the terminal is handed back and the session is closed.
  tui->keys({"C-q"});
  ASSERT_EQ(tui->wait_for_exit(), 0) << tui->screen();
  const session::SessionMetadata saved = only_session();
  EXPECT_TRUE(saved.close_reason.has_value());
  EXPECT_TRUE(session::validate_event_consistency(session::SessionStore(sessions_dir()).load(saved.id).events)
                  .consistent());

  // Resuming the same session shows its recap.
  auto resumed = start({"resume", saved.id}, 100, 30);
  ASSERT_TRUE(resumed->wait_for_screen("Resume recap")) << resumed->screen();
  resumed->keys({"C-q"});
  EXPECT_EQ(resumed->wait_for_exit(), 0) << resumed->screen();
}

// One session, as it starts (Events hidden, the composer focused), in
// guarded mode: each answer is on screen once its turn is over, at two
// sizes; a long answer shows its newest text while it streams; a long
// command is read to its end before it is approved; a service that has
// gone away is named with the cause.
TEST_F(InterfaceEndToEnd, WhatTheUserMustReadIsOnScreen) {
  std::vector<testing::BodyStep> long_answer;
  for (int n = 1; n < 150; ++n)
    long_answer.emplace_back(hosted::content_delta(fmt::format("line {:03}\n", n)));
  long_answer.emplace_back(hosted::content_delta("line 150 LAST"));
  long_answer.insert(long_answer.end(), {testing::pause(30s), hosted::finish("stop"), hosted::done()});
  const std::string command = "echo hello" + std::string(60, '\n') + "touch HIDDEN";
  svc_.on("POST", std::string(kChatPath))
      .reply(hosted::answer("First short answer"))
      .reply(hosted::answer("Second short answer"))
      .sse(long_answer)
      .reply(hosted::calls("c1", "bash", nlohmann::json{{"command", command}}.dump()))
      .reply(hosted::answer("The long command ran"));

  auto tui = start({"--safety-mode", "guarded"});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();

  // A short answer stays in view when the turn ends ("Busy: no"), at
  // 120 x 40 and at 80 x 24.
  tui->type("first");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"First short answer", "Busy: no"})) << tui->screen();
  tui->resize(80, 24);
  ASSERT_TRUE(tui->wait_until_gone("Status │ Selection │ Diff")) << tui->screen();  // the narrow frame
  tui->type("second");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"Second short answer", "Busy: no"})) << tui->screen();
  tui->resize(120, 40);

  // A long answer: its last piece is in view as soon as it has come, while
  // the turn still runs; then the turn is cancelled.
  tui->type("count");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("line 150 LAST")) << tui->screen();
  EXPECT_EQ(tui->screen().find("line 001"), std::string::npos) << tui->screen();
  tui->keys({"Escape"});
  ASSERT_TRUE(tui->wait_for_screen("Busy: no")) << tui->screen();

  // A command of 62 lines: the dialog marks what lies below, End shows its
  // last line, and it runs once approved.
  tui->type("run it");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"Approval required for bash", "↓ more"})) << tui->screen();
  EXPECT_EQ(tui->screen().find("touch HIDDEN"), std::string::npos) << tui->screen();
  tui->keys({"End"});
  ASSERT_TRUE(tui->wait_for_all({"touch HIDDEN", "↑ more"})) << tui->screen();
  tui->keys({"Home"});
  ASSERT_TRUE(tui->wait_until_gone("touch HIDDEN")) << tui->screen();
  // Page by page down to the end of the command. Ten presses sent at once
  // do not always all take effect under heavy load, for a cause not found
  // yet, so each page is waited for.
  bool reached = false;
  for (int pages = 0; pages < 30 && !reached; ++pages) {
    tui->keys({"PgDn"});
    reached = tui->wait_for_screen("touch HIDDEN", 1s);
  }
  ASSERT_TRUE(reached) << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"The long command ran", "Busy: no"})) << tui->screen();
  EXPECT_TRUE(std::filesystem::exists(workspace() / "HIDDEN"));

  // The service goes away: the error names the request and its cause (the
  // catalogue was read once, at the start, so the chat request is the first
  // to find it gone).
  svc_.stop();
  tui->type("anyone there");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"POST " + svc_.base_url() + "/v1/chat/completions", "Failed to connect"}))
      << tui->screen();

  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// A turn that fails moves the focus to its error; what the user types next
// still lands in the composer, and Enter sends it.
TEST_F(InterfaceEndToEnd, APromptTypedAfterATurnErrorReachesTheModel) {
  svc_.on("POST", std::string(kChatPath)).handle([](const testing::RecordedRequest& request) {
    if (request.body.find("second prompt") != std::string::npos) return hosted::answer("Second one answered");
    return Reply::json(500, R"({"error":{"message":"model-is-down"},"retry_after_seconds":0})");
  });

  auto tui = start({});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  tui->type("first prompt");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"Stage: failed", "Up/Down entries"})) << tui->screen();

  tui->type("second prompt");
  ASSERT_TRUE(tui->wait_for_screen("second prompt")) << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"Second one answered", "Busy: no"})) << tui->screen();
  const auto asked = svc_.requests_to("POST", kChatPath);
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.back().body.find("second prompt"), std::string::npos);

  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// What is typed stays in view: after wide characters the cursor stands on
// the cell after them; a line longer than the composer, typed or pasted
// (100 KB on one line), shows its end with the cursor inside the box; and
// the whole line is what the model gets.
TEST_F(InterfaceEndToEnd, TheComposerShowsWhereTheCursorIs) {
  svc_.on("POST", std::string(kChatPath)).reply(hosted::answer("Got it"));
  auto tui = start({}, 80, 24);
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  // The composer's text row at 80 × 24, and the cell after its inside.
  constexpr int kRow = 21;
  constexpr int kLastInside = 78;
  const auto composer_row = [&] {
    std::istringstream lines(tui->screen());
    std::string row;
    for (int y = 0; y <= kRow && std::getline(lines, row); ++y) {
    }
    return row;
  };

  tui->type("漢字漢字");
  EXPECT_TRUE(testing::eventually(
      [&] {
        return tui->cursor() == std::pair{9, kRow};
      },
      10s))
      << tui->cursor().first << "\n"
      << tui->screen();
  EXPECT_TRUE(composer_row().starts_with("│漢字漢字 ")) << composer_row();
  tui->keys({"Escape"});
  // Typed at once, the next letter would read as Alt with it.
  ASSERT_TRUE(tui->wait_until_gone("│漢字漢字")) << tui->screen();

  std::string typed;
  for (int n = 1; n <= 28; ++n) typed += fmt::format("w{:02} ", n);
  typed += "the END";  // 119 characters
  tui->type(typed);
  EXPECT_TRUE(testing::eventually(
      [&] {
        return tui->cursor() == std::pair{kLastInside, kRow};
      },
      10s))
      << tui->cursor().first << "\n"
      << tui->screen();
  EXPECT_EQ(composer_row(), "│" + typed.substr(typed.size() - 77) + " │");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"Got it", "Busy: no"})) << tui->screen();
  auto asked = svc_.requests_to("POST", kChatPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked.back().body.find(typed), std::string::npos);

  const std::string pasted = std::string(100 * 1024 - 18, 'x') + " tail of the paste";
  tui->paste(pasted);
  EXPECT_TRUE(testing::eventually(
      [&] {
        return composer_row().ends_with("tail of the paste │") &&
               tui->cursor() == std::pair{kLastInside, kRow};
      },
      20s))
      << tui->cursor().first << "\n"
      << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(testing::eventually([&] { return svc_.requests_to("POST", kChatPath).size() == 2; }, 20s));
  asked = svc_.requests_to("POST", kChatPath);
  EXPECT_NE(asked.back().body.find(pasted), std::string::npos);

  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// Three lines in the two-row composer: the box shows the cursor's line and
// the one above it, the cursor inside the box after the text; the model
// gets every line.
TEST_F(InterfaceEndToEnd, TheComposerShowsTheLinesAroundTheCursor) {
  svc_.on("POST", std::string(kChatPath)).reply(hosted::answer("Three lines read"));
  auto tui = start({}, 100, 30);
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  // The composer's two text rows at 100 × 30.
  const auto row = [&](int wanted) {
    std::istringstream lines(tui->screen());
    std::string text;
    for (int y = 0; y <= wanted && std::getline(lines, text); ++y) {
    }
    return text;
  };
  tui->type("line one");
  tui->keys({"C-j"});
  tui->type("line two");
  tui->keys({"C-j"});
  tui->type("line three is hidden");
  EXPECT_TRUE(testing::eventually(
      [&] {
        return row(28).starts_with("│line three is hidden ") && tui->cursor() == std::pair{21, 28};
      },
      10s))
      << tui->cursor().first << "," << tui->cursor().second << "\n"
      << tui->screen();
  EXPECT_TRUE(row(27).starts_with("│line two ")) << tui->screen();
  EXPECT_TRUE(row(29).starts_with("└")) << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"Three lines read", "Busy: no"})) << tui->screen();
  const auto asked = svc_.requests_to("POST", kChatPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.back().json()["messages"].back()["content"], "line one\nline two\nline three is hidden");

  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// The expanded view of a long answer: End shows the last line of the entry
// on the box's last row, Down goes no further, Up brings the line before
// back at once.
TEST_F(InterfaceEndToEnd, TheExpandedViewEndsWhereTheTextEnds) {
  std::string long_answer;
  for (int n = 1; n < 80; ++n) long_answer += fmt::format("line {:03}\n", n);
  long_answer += "line 080 LAST";
  svc_.on("POST", std::string(kChatPath)).reply(hosted::answer(long_answer));

  auto tui = start({}, 100, 30);
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  tui->type("count");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"line 019", "Busy: no"})) << tui->screen();

  tui->keys({"Tab", "Enter"});  // the transcript, then its entry expanded
  ASSERT_TRUE(tui->wait_for_screen("Esc close  Up/Down scroll")) << tui->screen();
  tui->keys({"Home"});
  ASSERT_TRUE(tui->wait_for_screen("line 001")) << tui->screen();
  tui->keys({"End"});
  ASSERT_TRUE(tui->wait_for_screen("line 080 LAST")) << tui->screen();
  // The last inner row of the box, and the one above it.
  const auto last_rows = [&] {
    const std::string screen = tui->screen();
    std::vector<std::string> rows;
    for (std::size_t start = 0; start <= screen.size();) {
      const std::size_t end = std::min(screen.find('\n', start), screen.size());
      rows.push_back(screen.substr(start, end - start));
      start = end + 1;
    }
    for (std::size_t i = 2; i < rows.size(); ++i) {
      if (rows[i].starts_with("└Esc close")) return std::pair{rows[i - 1], rows[i - 2]};
    }
    return std::pair{std::string(), std::string()};
  };
  const auto [last, above_last] = last_rows();
  ASSERT_NE(last.find_first_not_of("│ "), std::string::npos) << tui->screen();
  tui->keys({"Down", "Down", "PgDn", "Up"});
  ASSERT_TRUE(tui->wait_until_gone(last)) << tui->screen();
  EXPECT_EQ(last_rows().first, above_last) << tui->screen();

  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// End in the transcript (with the Events list shown) and in the Inspector
// shows the last page of the content, its last line on the box's last row;
// Down goes no further and Up brings the line before back at once.
TEST_F(InterfaceEndToEnd, EndInThePanesShowsTheLastPage) {
  std::string long_answer;
  for (int n = 1; n < 80; ++n) long_answer += fmt::format("line {:03}\n", n);
  long_answer += "line 080 LAST";
  svc_.on("POST", std::string(kChatPath)).reply(hosted::answer(long_answer));

  auto tui = start({}, 100, 30);
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  tui->type("count");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"line 001", "Busy: no"})) << tui->screen();

  // The last inner row of the transcript box (`inspector` false) or of the
  // Inspector's box beside it (true), and the row above it.
  const auto last_rows = [&](bool inspector) {
    const std::string screen = tui->screen();
    std::vector<std::string> rows;
    for (std::size_t start = 0; start <= screen.size();) {
      const std::size_t end = std::min(screen.find('\n', start), screen.size());
      rows.push_back(screen.substr(start, end - start));
      start = end + 1;
    }
    const auto box_part = [&](const std::string& row) {
      const std::string_view side = "│";
      const std::size_t split = row.find(side, side.size());  // the transcript box's right border
      if (split == std::string::npos) return std::string();
      return inspector ? row.substr(split + side.size()) : row.substr(0, split + side.size());
    };
    // Both boxes end on the row above the composer's.
    for (std::size_t i = 3; i < rows.size(); ++i) {
      if (rows[i].starts_with("┌Composer")) return std::pair{box_part(rows[i - 2]), box_part(rows[i - 3])};
    }
    return std::pair{std::string(), std::string()};
  };
  const auto check_end = [&](bool inspector, const std::vector<std::string>& below_end) {
    tui->keys({"End"});
    // The content ends with the entry's context fields, the parent call
    // last: that row on the box's last row is the end reached (a row that
    // merely shows text could still be the view before End was read).
    ASSERT_TRUE(testing::eventually(
        [&] { return last_rows(inspector).first.find("Parent call: none") != std::string::npos; },
        std::chrono::seconds(20)))
        << tui->screen();
    const auto [last, above_last] = last_rows(inspector);
    tui->keys(below_end);
    tui->keys({"Up"});
    ASSERT_TRUE(tui->wait_until_gone(last)) << tui->screen();
    EXPECT_EQ(last_rows(inspector).first, above_last) << tui->screen();
  };

  tui->keys({"C-e", "Tab", "Tab"});  // the Events list shown, then the focus on the transcript
  ASSERT_TRUE(tui->wait_for_screen("Up/Down scroll  PgUp/PgDn scroll faster")) << tui->screen();
  check_end(false, {"Down", "Down", "PgDn"});
  tui->keys({"Tab", "2"});  // the Inspector, showing the selected entry
  check_end(true, {"Down", "PgDn"});

  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// End in the Events pane, with more rows than the box holds, selects the
// last row and shows it on the box's last row with the box full; Down and
// PgDn go no further; Up selects the row above and brings it into view.
TEST_F(InterfaceEndToEnd, EndInTheEventsPaneShowsTheLastRows) {
  svc_.on("POST", std::string(kChatPath)).handle([](const testing::RecordedRequest& request) {
    const auto asked = request.json()["messages"].back()["content"].get<std::string>();
    return hosted::answer("answer to " + asked);
  });
  auto tui = start({}, 100, 30);
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  for (const std::string prompt : {"first", "second", "third", "fourth"}) {
    tui->type(prompt);
    tui->keys({"Enter"});
    ASSERT_TRUE(tui->wait_for_all({"answer to " + prompt, "Busy: no"})) << tui->screen();
  }
  tui->keys({"C-e", "Tab"});  // the Events list shown, the focus on it
  ASSERT_TRUE(tui->wait_for_screen("Up/Down events  Home/End jump")) << tui->screen();

  // The inside of the Events box: the rows between its top and bottom
  // borders, each cut at the box's right border.
  const auto events_rows = [&] {
    std::istringstream lines(tui->screen());
    std::vector<std::string> rows;
    bool inside = false;
    for (std::string row; std::getline(lines, row);) {
      if (row.starts_with("┌Events")) {
        inside = true;
        continue;
      }
      if (!inside) continue;
      if (row.starts_with("└") || row.starts_with("┌")) break;
      rows.push_back(row.substr(0, row.find("│", 1)));
    }
    return rows;
  };
  const auto selected_at = [](const std::vector<std::string>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].starts_with("│>> ")) return static_cast<int>(i);
    }
    return -1;
  };
  // The last turn's rows can go on arriving after "Busy: no", its
  // summary's status row last: End is pressed until the last row is that
  // one, below the last prompt, and selected.
  const auto at_the_end = [&](const std::vector<std::string>& rows) {
    const auto last_prompt = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
      return row.find("YOU  fourth") != std::string::npos;
    });
    return selected_at(rows) == static_cast<int>(rows.size()) - 1 && last_prompt != rows.end() &&
           rows.back().find("OPS  Status: stop") != std::string::npos;
  };
  std::vector<std::string> at_end;
  for (int tries = 0; tries < 20 && !at_the_end(at_end); ++tries) {
    tui->keys({"End"});
    ASSERT_TRUE(testing::eventually(
        [&] { return selected_at(events_rows()) == static_cast<int>(events_rows().size()) - 1; }, 10s))
        << tui->screen();
    at_end = events_rows();
  }
  ASSERT_TRUE(at_the_end(at_end)) << tui->screen();
  ASSERT_GE(at_end.size(), 4u);
  for (const std::string& row : at_end) EXPECT_NE(row.find_first_not_of("│ "), std::string::npos) << row;
  // Enter opens the selected row's view over the list and Esc closes it:
  // once it has come and gone, the keys before it have been read.
  tui->keys({"Down", "PgDn", "Down", "Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Esc close  Up/Down scroll")) << tui->screen();
  tui->keys({"Escape"});
  ASSERT_TRUE(tui->wait_until_gone("Esc close  Up/Down scroll")) << tui->screen();
  EXPECT_EQ(events_rows(), at_end) << tui->screen();
  tui->keys({"Up"});
  ASSERT_TRUE(testing::eventually([&] { return events_rows() != at_end; }, 10s)) << tui->screen();
  const std::vector<std::string> after_up = events_rows();
  EXPECT_EQ(selected_at(after_up), static_cast<int>(after_up.size()) - 1) << tui->screen();
  for (const std::string& row : after_up) EXPECT_NE(row.find_first_not_of("│ "), std::string::npos) << row;
  tui->keys({"Home"});
  ASSERT_TRUE(testing::eventually([&] { return selected_at(events_rows()) == 0; }, 10s)) << tui->screen();
  EXPECT_NE(events_rows().front().find("first"), std::string::npos) << tui->screen();

  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// After a tool call, the next model pass's reply is on screen while it
// streams, not only once it is saved.
TEST_F(InterfaceEndToEnd, TheReplyAfterAToolCallIsShownWhileItStreams) {
  svc_.on("POST", std::string(kChatPath))
      .reply(hosted::calls("c1", "bash", R"({"command":"echo from-the-tool"})"))
      .sse({hosted::content_delta("Second pass streaming"), testing::pause(30s), hosted::finish("stop"),
            hosted::done()});

  auto tui = start({});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  tui->type("run the tool");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Second pass streaming")) << tui->screen();
  tui->keys({"Escape"});
  ASSERT_TRUE(tui->wait_for_screen("Busy: no")) << tui->screen();
  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// A file to be written is read in the approval dialog as its lines, not as
// one escaped JSON string.
TEST_F(InterfaceEndToEnd, TheWriteFileDialogShowsTheContentAsLines) {
  const std::string content =
      "import unittest\n\nimport cachetools\n\n\nclass Timer:\n    \"\"\"A timer for the tests.\"\"\"\n";
  svc_.on("POST", std::string(kChatPath))
      .reply(hosted::calls("c1", "write_file",
                           nlohmann::json{{"path", "test_timer.py"}, {"content", content}}.dump()))
      .reply(hosted::answer("The test file is written"));
  auto tui = start({"--safety-mode", "guarded"});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  tui->type("write the test");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("Approval required for write_file")) << tui->screen();
  ASSERT_TRUE(tui->wait_for_all({"│content:", "│import unittest", "│import cachetools"})) << tui->screen();
  tui->keys({"End"});  // the rest of the file, at the end of the dialog's body
  ASSERT_TRUE(tui->wait_for_all({"│class Timer:", "│    \"\"\"A timer for the tests.\"\"\""}))
      << tui->screen();
  EXPECT_EQ(tui->screen().find("\\nimport cachetools"), std::string::npos) << tui->screen();
  EXPECT_EQ(tui->screen().find("\\\"\\\"\\\"A timer"), std::string::npos) << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("The test file is written")) << tui->screen();
  EXPECT_EQ(testing::read_text(workspace() / "test_timer.py"), content);
  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// Text typed while the Inspector has the focus lands in the composer, and
// the Enter after it sends it rather than opening the Inspector.
TEST_F(InterfaceEndToEnd, TypingWithTheInspectorFocusedReachesTheModel) {
  svc_.on("POST", std::string(kChatPath)).handle([](const testing::RecordedRequest& request) {
    return hosted::answer("answer to " + request.json()["messages"].back()["content"].get<std::string>());
  });
  auto tui = start({});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  tui->type("first");
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"answer to first", "Busy: no"})) << tui->screen();

  tui->keys({"Tab", "Tab", "3"});  // the transcript, then the Inspector, on its Diff tab
  ASSERT_TRUE(tui->wait_for_screen("No diff available for this")) << tui->screen();
  tui->type("typed on the inspector");
  ASSERT_TRUE(tui->wait_for_screen("typed on the inspector")) << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_screen("answer to typed on the inspector")) << tui->screen();
  EXPECT_EQ(tui->screen().find("Diff: No diff available"), std::string::npos) << tui->screen();
  EXPECT_EQ(tui->screen().find("Esc close"), std::string::npos) << tui->screen();

  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// Esc cancels a reply that streams a delta every 10 ms, faster than the
// grace a lone ESC waits for the rest of an escape sequence.
TEST_F(InterfaceEndToEnd, EscCancelsAReplyThatStreamsFast) {
  std::vector<testing::BodyStep> fast{hosted::content_delta("Streaming fast")};
  for (int n = 0; n < 4000; ++n) {
    fast.emplace_back(testing::pause(10ms));
    fast.emplace_back(hosted::content_delta(n % 20 == 19 ? " tick\n" : " tick"));
  }
  fast.insert(fast.end(), {hosted::finish("stop"), hosted::done()});
  svc_.on("POST", std::string(kChatPath)).sse(fast);

  auto tui = start({});
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  tui->type("stream");
  tui->keys({"Enter"});
  // Esc goes once the deltas come without pause: three rows of ticks.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string screen = tui->screen();
        std::size_t ticks = 0;
        for (auto at = screen.find(" tick"); at != std::string::npos; at = screen.find(" tick", at + 1))
          ++ticks;
        return ticks >= 60;
      },
      20s))
      << tui->screen();
  tui->keys({"Escape"});
  EXPECT_TRUE(tui->wait_for_all({"cancel acknowledged", "Busy: no"}, 10s)) << tui->screen();
  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// A session this start created is no possible crash, even when creating it
// recorded the repository's profile: no recap, neither at the start nor
// back from the account screen.
TEST_F(InterfaceEndToEnd, ANewSessionInARepositoryWithAProfileHasNoRecap) {
  std::filesystem::create_directories(workspace() / ".git");
  std::ofstream(workspace() / "Makefile") << "test:\n\ttrue\n";
  const testing::BinaryResult learned = testing::run_kelvane({"learn"}, env(), workspace());
  ASSERT_EQ(learned.exit_code, 0) << learned.err;

  auto tui = start({}, 160, 40);
  ASSERT_TRUE(tui->wait_for_all({"Composer", "profile learned:1"})) << tui->screen();
  tui->keys({"C-e"});  // a recap would have a row of its own
  ASSERT_TRUE(tui->wait_for_screen("Ctrl-E hide events")) << tui->screen();
  for (const char* recap : {"Resume recap", "Recent root exchange", "possible crash"}) {
    EXPECT_EQ(tui->screen().find(recap), std::string::npos) << tui->screen();
  }

  tui->keys({"C-a"});
  ASSERT_TRUE(tui->wait_for_screen("Kelvane Account")) << tui->screen();
  tui->keys({"Escape"});
  ASSERT_TRUE(tui->wait_for_all({"Composer", "profile learned:1"})) << tui->screen();
  tui->keys({"C-e"});
  ASSERT_TRUE(tui->wait_for_screen("Ctrl-E hide events")) << tui->screen();
  for (const char* recap : {"Resume recap", "Recent root exchange", "possible crash"}) {
    EXPECT_EQ(tui->screen().find(recap), std::string::npos) << tui->screen();
  }

  tui->keys({"C-q"});
  EXPECT_EQ(tui->wait_for_exit(), 0) << tui->screen();
}

// Switched to another session with the picker, text typed but not sent, the
// account screen opened and left: the interface is back on the session
// switched to, the text still in the composer, and Enter sends it there.
TEST_F(InterfaceEndToEnd, BackFromTheAccountScreenOnTheSessionSwitchedToWithTheUnsentText) {
  svc_.on("POST", std::string(kChatPath)).reply(hosted::answer("Answered in the other session"));
  std::string other;
  {
    const session::SessionStore store(sessions_dir());
    const session::SessionHandle handle = store.create_session({.cwd = workspace(), .model = "m1"});
    handle.append_event(
        session::SessionEvent::UserMessage{time::now_utc(), "question of the other session", std::nullopt});
    handle.append_event(session::SessionEvent::AssistantMessage{
        time::now_utc(), "reply of the other session", {}, {}, "stop", std::nullopt});
    handle.close("quit");
    other = handle.snapshot().id;
  }

  auto tui = start({}, 120, 40);
  ASSERT_TRUE(tui->wait_for_screen("Composer")) << tui->screen();
  tui->keys({"C-p"});
  ASSERT_TRUE(tui->wait_for_screen("Saved Sessions")) << tui->screen();
  tui->type("question of the other");
  ASSERT_TRUE(tui->wait_for_screen("question of the other session")) << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_until_gone("Saved Sessions")) << tui->screen();
  ASSERT_TRUE(tui->wait_for_screen("Resume recap")) << tui->screen();  // switched to: recapped
  tui->type("unsent words");
  ASSERT_TRUE(tui->wait_for_screen("unsent words")) << tui->screen();

  tui->keys({"C-a"});
  ASSERT_TRUE(tui->wait_for_screen("Kelvane Account")) << tui->screen();
  tui->keys({"Escape"});
  ASSERT_TRUE(tui->wait_for_all({"Composer", "unsent words"})) << tui->screen();
  EXPECT_EQ(tui->screen().find("Resume recap"), std::string::npos) << tui->screen();
  tui->keys({"Enter"});
  ASSERT_TRUE(tui->wait_for_all({"Answered in the other session", "Busy: no"})) << tui->screen();
  tui->keys({"C-q"});
  ASSERT_EQ(tui->wait_for_exit(), 0) << tui->screen();

  const session::SessionStore store(sessions_dir());
  const auto asked_in = [&](const std::string& id) {
    for (const session::SessionEvent& event : store.load(id).events) {
      const auto* asked = std::get_if<session::SessionEvent::UserMessage>(&event.value);
      if (asked != nullptr && asked->content == "unsent words") return true;
    }
    return false;
  };
  const std::vector<session::SessionMetadata> sessions = store.list_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  for (const session::SessionMetadata& listed : sessions) {
    SCOPED_TRACE(listed.id);
    EXPECT_EQ(asked_in(listed.id), listed.id == other);
    EXPECT_TRUE(listed.close_reason.has_value());
  }
}

}  // namespace
}  // namespace kelvane::app
