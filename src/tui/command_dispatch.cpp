// The dispatch of composer lines, and the commands that act on the
// interface and its settings.

#include <type_traits>
#include <utility>
#include <variant>

#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "time/timestamp.hpp"
#include "tui/command_support.hpp"

namespace kelvane::tui {

void show_command_failure(TuiState& state, const Error& error) {
  // A refusal phrased for the user reads best alone; otherwise the whole
  // chain says where it failed.
  const FriendlyMessageError* friendly = error.find<FriendlyMessageError>();
  state.push_transcript_entry(TranscriptEntry::plain(
      std::string(kCommandFailedTitle), friendly != nullptr ? friendly->message : error.full_text()));
  state.status = std::string(kCommandFailedStatus);
}

void append_session_event(LoopContext& ctx, session::SessionEvent event) {
  ending_interface_on_error([&] { ctx.session.append_event(std::move(event)); });
}

void submit_user_prompt(LoopContext& ctx, std::string prompt) {
  ending_interface_on_error([&] { submit_prompt(ctx, std::move(prompt)); });
}

void TuiState::show_command_reference() {
  push_transcript_entry(
      TranscriptEntry::plain(std::string(kCommandReferenceTitle), command_reference_text()));
  status = std::string(kCommandReferenceStatus);
}

void run_command(LoopContext& ctx, const slash::Help&) {
  ctx.state.show_command_reference();
  ctx.state.clear_composer_input();
}

void run_command(LoopContext& ctx, const slash::Clear&) {
  ctx.state.clear_composer_input();
  ctx.state.status = "composer cleared";
}

void run_command(LoopContext& ctx, const slash::Model&) {
  ctx.state.clear_composer_input();
  if (ctx.state.turn_active) return;
  ctx.state.open_model_picker();
}

void run_command(LoopContext& ctx, const slash::Session&) {
  ctx.state.clear_composer_input();
  if (ctx.state.turn_active) return;
  ctx.state.open_session_picker(ctx.store.list_sessions());
}

void run_command(LoopContext& ctx, const slash::Safety& command) {
  ctx.state.apply_safety_mode(command.mode);
  ctx.controller.set_safety_mode(command.mode);
  ctx.state.clear_composer_input();
}

void run_command(LoopContext& ctx, const slash::Reasoning& command) {
  ctx.state.apply_reasoning_mode(command.mode);
  ctx.controller.set_reasoning_mode(command.mode);
  ctx.state.clear_composer_input();
}

void run_command(LoopContext& ctx, const slash::Interaction& command) {
  const config::InteractionMode previous = ctx.state.interaction_mode;
  ctx.state.apply_interaction_mode(command.mode);
  ctx.controller.set_interaction_mode(command.mode);
  // Recorded even when unchanged: the log shows every choice the user made.
  append_session_event(
      ctx, session::SessionEvent::InteractionModeChanged{time::now_utc(), previous, command.mode});
  ctx.state.clear_composer_input();
}

void run_command(LoopContext& ctx, const slash::Busy& command) {
  // The busy-input mode belongs to the interface alone: the controller is
  // not told.
  const config::BusyInputMode previous = ctx.state.busy_input_mode;
  ctx.state.apply_busy_input_mode(command.mode);
  append_session_event(ctx,
                       session::SessionEvent::BusyInputModeChanged{time::now_utc(), previous, command.mode});
  ctx.state.clear_composer_input();
}

void run_command(LoopContext& ctx, const slash::QueueClear&) {
  const std::size_t removed = ctx.state.clear_queued_prompts();
  ctx.state.clear_composer_input();
  ctx.state.push_transcript_entry(
      TranscriptEntry::plain("Queue cleared", "Removed " + std::to_string(removed) + " queued prompt(s)."));
}

namespace {

// An unknown command (or a known one used wrongly) that names a saved skill
// goes to the model as typed, which loads the skill for that turn.
void run_invalid_command(LoopContext& ctx, const slash::Invalid& command, std::string line) {
  ctx.state.clear_composer_input();
  if (is_dynamic_skill_invocation(ctx.controller.config().paths.skills_dir, line)) {
    submit_user_prompt(ctx, std::move(line));
    return;
  }
  ctx.state.push_transcript_entry(
      TranscriptEntry::plain(std::string(kUnknownSlashCommandTitle), command.message));
  ctx.state.status = std::string(kUnknownSlashCommandStatus);
}

}  // namespace

CommandOutcome dispatch_composer_line(LoopContext& ctx, std::optional<SlashCommand> command,
                                      std::string line) {
  if (!command) {
    ctx.state.clear_composer_input();
    submit_prompt(ctx, std::move(line));
    return CommandOutcome::Continue;
  }
  // Quitting leaves the composer as it is, also while a turn runs.
  if (std::holds_alternative<slash::Quit>(*command)) return CommandOutcome::Quit;
  const bool done = run_reporting_failure(ctx.state, [&] {
    std::visit(
        [&](const auto& parsed) {
          using Parsed = std::decay_t<decltype(parsed)>;
          if constexpr (std::is_same_v<Parsed, slash::Invalid>) {
            run_invalid_command(ctx, parsed, std::move(line));
          } else if constexpr (!std::is_same_v<Parsed, slash::Quit>) {
            run_command(ctx, parsed);
          }
        },
        *command);
  });
  // A failed command leaves the composer empty, as every command does.
  if (!done) ctx.state.clear_composer_input();
  return CommandOutcome::Continue;
}

}  // namespace kelvane::tui
