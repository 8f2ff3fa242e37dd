#include "app/interactive/crashed_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "session/record/session_event.hpp"
#include "session/store/metadata_file.hpp"
#include "session/store/session_store.hpp"
#include "support/files.hpp"
#include "support/lock_holders.hpp"
#include "support/pipe.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

using session::SessionEvent;

/// 2024-05-01T10:00:00Z plus `seconds`.
time::Timestamp moment(int seconds) { return time::Timestamp{} + std::chrono::seconds(1714557600 + seconds); }

class CrashedSessionTest : public ::testing::Test {
 protected:
  CrashedSessionTest() : store_(dir_.path() / "sessions") {}

  /// A session last updated at `seconds`: with one prompt, and closed or
  /// left open; none: no events at all.
  std::string make(int seconds, bool closed, bool with_events = true) {
    const session::SessionHandle handle = store_.create_session({.cwd = dir_.path(), .model = "m1"});
    if (with_events) {
      handle.append_event(
          SessionEvent::UserMessage{moment(seconds), "prompt " + std::to_string(seconds), std::nullopt});
    }
    if (closed) handle.close("quit");
    // The listing is newest first by this time; pin it.
    session::SessionMetadata metadata = handle.snapshot();
    metadata.updated_at = moment(seconds);
    session::write_metadata_file(handle.session_dir() / "session.json", metadata);
    return metadata.id;
  }

  /// Asks with `answer` typed (none: end of input); what was asked goes to
  /// `asked_`.
  std::optional<std::string> ask(std::optional<std::string> answer, bool internal_error = false) {
    testing::Pipe input;
    if (answer) input.write(*answer);
    input.close_writer();
    const CrashQuestion question{.input_fd = input.reader(),
                                 .write = [this](std::string_view text) { asked_ += text; },
                                 .ended_in_internal_error = [internal_error] { return internal_error; }};
    const auto found = find_recent_crashed_session(store_, question);
    if (!found) return std::nullopt;
    return found->snapshot().id;
  }

  testing::TempDir dir_;
  session::SessionStore store_;
  std::string asked_;
};

TEST_F(CrashedSessionTest, TheAnswerDecidesWhetherTheOpenSessionIsResumed) {
  const std::string open = make(10, false);
  const std::string title = *store_.load(open).metadata.title;
  struct Case {
    std::optional<std::string> answer;
    bool resumes;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"\n", true},           {"y\n", true},   {"  YES \n", true}, {"Yes", true},
      {"n\n", false},       {"yesplease\n", false}, {"no\n", false}, {"yy\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.value_or("<end of input>"));
    asked_.clear();
    EXPECT_EQ(ask(c.answer), c.resumes ? std::optional<std::string>(open) : std::nullopt);
    EXPECT_EQ(asked_, "Your last session \"" + title + "\" did not close cleanly. Resume it? [Y/n]\n");
  }
  EXPECT_EQ(ask("y\n", /*internal_error=*/true), open);
  EXPECT_EQ(asked_.substr(asked_.find('\n') + 1),
            "Your last session \"" + title + "\" did not close cleanly (internal error). Resume it? [Y/n]\n");
}

TEST_F(CrashedSessionTest, OnlyTheFiveNewestAreLookedAtAndClosedOrEmptyOnesArePassedOver) {
  // Oldest first: an open session sixth in the listing, then five newer
  // ones that are closed.
  make(1, false);
  for (int t = 2; t <= 6; ++t) make(t, true);
  EXPECT_EQ(ask("y\n"), std::nullopt);
  EXPECT_EQ(asked_, "");

  // An open session with no events is no crash; one that no longer loads
  // is passed over for the next.
  const std::string older_open = make(7, false);
  const std::string broken = make(8, false);
  std::filesystem::remove(store_.session_dir(broken) / "session.json");
  std::filesystem::create_directory(store_.session_dir(broken) / "session.json");
  make(9, false, /*with_events=*/false);
  EXPECT_EQ(ask("\n"), older_open);
}

TEST(CrashQuestionText, AnUntitledSessionIsNamedAsSuch) {
  EXPECT_EQ(crash_question_text(std::nullopt, false),
            "Your last session \"(untitled)\" did not close cleanly. Resume it? [Y/n]\n");
}

TEST_F(CrashedSessionTest, ASessionAnotherProcessWorksOnIsNotOffered) {
  const std::string older_open = make(10, false);
  const std::string in_use = make(20, false);
  const std::filesystem::path lock = store_.session_dir(in_use) / ".session.lock";
  const testing::HeldLockFile marked(lock, std::to_string(::getppid()) + "\n");

  const auto found = [&] {
    testing::Pipe input;
    input.close_writer();
    const CrashQuestion question{.input_fd = input.reader(),
                                 .write = [this](std::string_view text) { asked_ += text; },
                                 .ended_in_internal_error = [] { return false; }};
    return find_recent_crashed_session(store_, question);
  }();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->snapshot().id, older_open);
  EXPECT_NE(asked_.find("prompt 10"), std::string::npos) << asked_;
  // The one offered is marked as ours; the other keeps its holder's mark.
  EXPECT_EQ(testing::read_text(store_.session_dir(older_open) / ".session.lock"),
            std::to_string(::getpid()) + "\n");
  EXPECT_EQ(testing::read_text(lock), std::to_string(::getppid()) + "\n");
}

// A workstream's own session, left open by a run that was killed, is the
// run's: it is never offered to the user.
TEST_F(CrashedSessionTest, AWorkstreamsOwnSessionIsNotOffered) {
  const std::string users = make(10, false);
  const std::filesystem::path workspaces = dir_.path() / "agentic" / "workspaces";
  const std::filesystem::path workspace = workspaces / "ws_0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(workspace);
  const session::SessionHandle worker = store_.create_session({.cwd = workspace, .model = "m1"});
  worker.append_event(SessionEvent::UserMessage{moment(20), "worker prompt", std::nullopt});

  testing::Pipe input;
  input.close_writer();
  const CrashQuestion question{.input_fd = input.reader(),
                               .write = [this](std::string_view text) { asked_ += text; },
                               .ended_in_internal_error = [] { return false; }};
  const auto found = find_recent_crashed_session(store_, question, workspaces);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->snapshot().id, users);
  EXPECT_EQ(asked_.find("worker prompt"), std::string::npos) << asked_;
}

// The process that worked on the session was killed and nothing has reaped
// it yet: its pid still answers, but it holds the session no more.
TEST_F(CrashedSessionTest, ASessionWhoseProcessWasKilledAndLeftUnreapedIsOffered) {
  const std::string crashed = make(10, false);
  testing::LockHoldingChild worker(store_.session_dir(crashed) / ".session.lock");
  worker.kill_and_leave_unreaped();
  ASSERT_EQ(::kill(worker.pid(), 0), 0);
  testing::Pipe input;
  input.write("y\n");
  input.close_writer();
  const CrashQuestion question{.input_fd = input.reader(),
                               .write = [this](std::string_view text) { asked_ += text; },
                               .ended_in_internal_error = [] { return false; }};
  const auto found = find_recent_crashed_session(store_, question);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->snapshot().id, crashed);
  EXPECT_EQ(testing::read_text(store_.session_dir(crashed) / ".session.lock"),
            std::to_string(::getpid()) + "\n");
}

}  // namespace
}  // namespace kelvane::app
