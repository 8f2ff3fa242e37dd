#include "controller/turn/cli_turn.hpp"

#include <stop_token>
#include <utility>

#include "approval/cli_approver.hpp"
#include "task/processor.hpp"

namespace kelvane::controller {

task::JoinHandle<void> spawn_cli_turn(Controller controller, session::SessionHandle session,
                                      std::string prompt, RuntimeEventSender events,
                                      approval::PromptStreams prompts) {
  return task::spawn([controller = std::move(controller), session = std::move(session),
                      prompt = std::move(prompt), events = std::move(events),
                      prompts = std::move(prompts)](std::stop_token stop) mutable {
    // The turn's round trips wake this thread many times a millisecond
    // apart; kept to one processor, it wakes where its data is, and so do
    // its file tools.
    const task::KeptToProcessor keep;
    // Moved out of the closure, which lives as long as the thread: the
    // sender goes when this call ends, not when the thread does.
    const RuntimeEventSender sender = std::move(events);
    const Controller turn_controller = std::move(controller);
    approval::CliApprover approver(std::move(prompts), approval::CliApprover::kAnswerLimit);
    turn_controller.run_prompt(session, std::move(prompt), sender, approver, std::move(stop));
  });
}

}  // namespace kelvane::controller
