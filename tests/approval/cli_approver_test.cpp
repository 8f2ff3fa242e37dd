/*
 * Drives the command-line approval prompt with a pipe in place of the keyboard and a string in
 * place of the screen. Answers go into the pipe before ask() is called, because that call blocks
 * the test's own thread until a decision, the end of input, the time limit or a stop. The checks
 * then look at the returned decision and, in several tests, at the exact text collected.
 */
#include "approval/cli_approver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>

#include "support/pipe.hpp"

namespace kelvane::approval {
namespace {

using namespace std::chrono_literals;

// Well above the 20ms used by the tests of the limit itself, so a question that has an answer
// waiting does not end by timing out.
constexpr auto kPatience = 10s;

// Answers typed into a pipe and the prompt's output kept in a string.
class ScriptedTerminal : public ::testing::Test {
 protected:
  void type(std::string_view text) { input.write(text); }
  void end_input() { input.close_writer(); }
  PromptStreams streams() {
    // The lambda captures the fixture, so the returned streams must not outlive the test.
    return PromptStreams{input.reader(), [this](std::string_view text) { shown += text; }};
  }
  // Builds a new approver for each question; just the pipe and `shown` carry over from one
  // question to the next.
  bool ask(std::chrono::nanoseconds limit = kPatience, std::stop_token stop = {}) {
    return CliApprover(streams(), limit).request_approval(request, std::move(stop));
  }

  const ApprovalRequest request{"call_1", "bash", nlohmann::json::parse(R"({"command": "curl -s x"})")};
  // Must stay declared after `request`: members are initialised in declaration order, and this
  // initialiser reads it.
  const std::string question =
      "approval required>\n" + request.readable_detail_text() + "\napprove or deny>\n";
  kelvane::testing::Pipe input;
  std::string shown;
};

TEST_F(ScriptedTerminal, AnswersAreTrimmedAndCaseBlind) {
  type("  Approve \r\n");
  EXPECT_TRUE(ask());
  EXPECT_EQ(shown, question);

  // `shown` still holds the first question, so the exact comparison has to come before this second
  // one.
  type("DENY\n");
  EXPECT_FALSE(ask());
}

// The request is shown as it will act, a file's lines as lines, and the
// question comes after it, once the announcement of the request is out.
TEST_F(ScriptedTerminal, TheQuestionFollowsTheRequestAsReadableText) {
  const ApprovalRequest write{
      "call_2", "write_file",
      nlohmann::json::parse(R"({"path": "t.py", "content": "import os\n\nprint(1)\n"})")};
  PromptStreams with_announcement = streams();
  // The hook writes to the same string as the prompt, so one comparison proves the order of the
  // two.
  with_announcement.await_announcement = [this](std::stop_token) {
    shown += "approval needed> write_file\n";
  };
  type("approve\n");
  EXPECT_TRUE(CliApprover(with_announcement, kPatience).request_approval(write, {}));
  EXPECT_EQ(shown,
            "approval needed> write_file\n"
            "approval required>\n"
            "Tool: write_file\n"
            "Risk: writes files\n"
            "Target: t.py\n"
            "Impact: Changes files in the current workspace.\n"
            "\n"
            "Arguments:\n"
            "{\n  \"path\": \"t.py\"\n}\n"
            "\n"
            "content:\n"
            "import os\n"
            "\n"
            "print(1)\n"
            "\n"
            "approve or deny>\n");
}

TEST_F(ScriptedTerminal, AnythingElseIsAskedAgainWithoutRepeatingTheQuestion) {
  // "y", "yes", the empty line and "approve it" are refused, which gives four reminders; the fifth
  // line decides.
  type("y\nyes\n\napprove it\napprove\n");
  EXPECT_TRUE(ask());
  std::string again;
  for (int i = 0; i < 4; ++i) again += "type 'approve' or 'deny'\n";
  EXPECT_EQ(shown, question + again);
}

TEST_F(ScriptedTerminal, TheEndOfInputDenies) {
  type("maybe\n");
  end_input();
  EXPECT_FALSE(ask());
  EXPECT_EQ(shown, question + "type 'approve' or 'deny'\n");
}

TEST_F(ScriptedTerminal, ALastAnswerWithoutLineFeedCounts) {
  type("approve");
  end_input();
  EXPECT_TRUE(ask());
}

TEST_F(ScriptedTerminal, NoAnswerInTimeOrAStopDenies) {
  EXPECT_FALSE(ask(20ms));

  std::stop_source stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // The limit is ten seconds away, so the stop after about 20ms is what ends this wait. The thread
  // refers to `stop` and is joined before it goes out of scope.
  EXPECT_FALSE(ask(kPatience, stop.get_token()));
  stopper.join();
}

// A question given up at its limit leaves nobody reading: the next answer
// goes to the next question.
TEST_F(ScriptedTerminal, AnAbandonedQuestionDoesNotTakeTheNextAnswer) {
  EXPECT_FALSE(ask(20ms));
  type("approve\n");
  EXPECT_TRUE(ask());
}

TEST(ApprovalHandlers, AReadErrorDeniesAndAllowAllApproves) {
  kelvane::testing::Pipe closed;
  // Closed before the prompt starts, so the read itself fails, unlike end_input(), which gives an
  // ordinary end of input.
  closed.close_reader();
  std::string shown;
  const ApprovalRequest request{"call_1", "write_file", nlohmann::json::object()};
  EXPECT_FALSE(prompt_cli_approval(
      request, PromptStreams{closed.reader(), [&shown](std::string_view t) { shown += t; }},
      task::Deadline::after(kPatience)));

  AllowAllApprover allow;
  EXPECT_TRUE(allow.request_approval(request, {}));
}

}  // namespace
}  // namespace kelvane::approval
