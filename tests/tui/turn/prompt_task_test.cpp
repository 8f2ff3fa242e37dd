// The prompt task: what starting a turn changes at once, and what the task
// reports when the turn fails or is stopped.

#include "tui/turn/prompt_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/hosted_fixtures.hpp"
#include "support/interface_loop.hpp"
#include "task/task.hpp"

namespace kelvane::tui {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::InterfaceRig;
using namespace std::chrono_literals;
using RtError = controller::RuntimeEvent::Error;

// Everything the turn reported once its task has returned.
std::vector<controller::RuntimeEvent> reports_after_return(InterfaceRig& rig) {
  // ASSERT macros need a void function, so a timeout is only recorded here and the drain still
  // runs. Draining before the task has settled could miss its last events.
  EXPECT_TRUE(rig.state.turn.unsettled->wait(task::Deadline::after(30s)));
  std::vector<controller::RuntimeEvent> events;
  while (auto next = rig.channels.runtime_receiver.try_recv()) events.push_back(std::move(*next));
  return events;
}

void start(InterfaceRig& rig, std::string prompt) {
  start_prompt_task(rig.controller, rig.session, rig.channels.runtime_sender, rig.channels.approval_sender,
                    rig.state, std::move(prompt));
}

TEST(PromptTask, StartingMarksTheInterfaceBusyAndLetsAnEarlierTaskRunOn) {
  InterfaceRig rig;
  rig.gate_first_chat(hosted::answer("ok"), hosted::answer("ok"));
  // Leftovers of an earlier turn give the checks below something to reset; on a fresh state they
  // could pass without start doing anything.
  rig.state.turn.cancel_requested = true;
  rig.state.turn.request_id = "old";
  rig.state.turn.task = task::spawn([](std::stop_token stop) { (void)task::sleep_for(60s, stop); });
  // Taken before start puts its own task in the state, because afterwards the earlier task can no
  // longer be reached through it.
  const std::stop_token earlier = rig.state.turn.task->stop_token();

  start(rig, "hello");
  EXPECT_TRUE(rig.state.turn.active);
  EXPECT_FALSE(rig.state.turn.cancel_requested);
  EXPECT_FALSE(rig.state.turn.request_id);
  EXPECT_EQ(rig.state.status, "sending prompt");
  EXPECT_EQ(rig.state.composer.recall_prompt, "hello");
  EXPECT_TRUE(rig.state.turn.task);
  EXPECT_FALSE(earlier.stop_requested());
}

TEST(PromptTask, AFailureBeforeTheTurnStartsIsReportedOnceWithoutTrace) {
  InterfaceRig rig;
  // An event log that cannot be read.
  const std::filesystem::path log = rig.session.session_dir() / "events.jsonl";
  // The file must go first, since create_directory does not replace a regular file. The path then
  // exists but cannot be read as a log.
  std::filesystem::remove(log);
  std::filesystem::create_directory(log);
  start(rig, "hello");
  const std::vector<controller::RuntimeEvent> events = reports_after_return(rig);
  ASSERT_EQ(events.size(), 1u);
  const auto* error = std::get_if<RtError>(&events.front().value);
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->trace);
  EXPECT_FALSE(error->message.empty());
}

// A service that is gone: both reports of the failure, the controller's and
// the task's, carry the causes under the outermost message.
TEST(PromptTask, AFailureIsReportedWithItsCauses) {
  InterfaceRig rig;
  rig.svc.stop();
  start(rig, "hello");
  std::vector<RtError> errors;
  // The returned vector lives as long as the loop, so each error can be moved out of its event.
  for (controller::RuntimeEvent& event : reports_after_return(rig)) {
    if (auto* error = std::get_if<RtError>(&event.value)) errors.push_back(std::move(*error));
  }
  ASSERT_EQ(errors.size(), 2u);
  // Order matters: the controller's report, which has a trace, comes first and the task's, which
  // has none, second.
  EXPECT_TRUE(errors[0].trace);
  EXPECT_FALSE(errors[1].trace);
  for (const RtError& error : errors) {
    EXPECT_EQ(error.message, "load model catalog for Kelvane readiness preflight");
    std::string causes;
    // Joining the causes lets the search succeed whichever of them names the connection, and gives
    // the failure message the whole chain.
    for (const std::string& cause : error.causes) causes += cause + "\n";
    EXPECT_NE(causes.find("Failed to connect to 127.0.0.1"), std::string::npos) << causes;
  }
}

TEST(PromptTask, AStoppedTurnReportsNoError) {
  InterfaceRig rig;
  rig.gate_first_chat(hosted::answer("never"), hosted::answer("never"));
  start(rig, "hello");
  // This only asks for the stop; the helper then waits for the task to return. Events of other
  // kinds may still have been sent and are allowed.
  rig.state.turn.task->request_stop();
  for (const controller::RuntimeEvent& event : reports_after_return(rig)) {
    EXPECT_NE(event.kind_name(), "error");
  }
}

TEST(PromptTask, ASuccessfulTurnEndsWithItsCompletion) {
  InterfaceRig rig;
  rig.svc.on("POST", "/v1/chat/completions").reply(hosted::answer("done"));
  start(rig, "hello");
  const std::vector<controller::RuntimeEvent> events = reports_after_return(rig);
  // A fatal check, because front and back are undefined on an empty vector.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind_name(), "user_prompt");
  EXPECT_EQ(events.back().kind_name(), "turn_complete");
}

}  // namespace
}  // namespace kelvane::tui
