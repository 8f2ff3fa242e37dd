#include "tui/commands/command_dispatch.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "config/runtime_config.hpp"
#include "controller/controller.hpp"
#include "session/store/session_handle.hpp"
#include "time/timestamp.hpp"
#include "tui/commands/command_support.hpp"
#include "tui/commands/knowledge_commands.hpp"
#include "tui/commands/pickers.hpp"
#include "tui/commands/workspace_commands.hpp"

namespace kelvane::tui {

void show_command_failure(TuiState& state, const Error& error) {
  // A refusal phrased for the user reads best alone; otherwise the whole
  // chain says where it failed.
  const FriendlyMessageError* friendly = error.find<FriendlyMessageError>();
  state.push_transcript_entry(plain_entry(std::string(kCommandFailedTitle),
                                          friendly != nullptr ? friendly->message : error.full_text()));
  state.status = std::string(kCommandFailedStatus);
}

void append_session_event(LoopContext& ctx, session::SessionEvent event) {
  ending_interface_on_error([&] { ctx.session.append_event(std::move(event)); });
}

void submit_user_prompt(LoopContext& ctx, std::string prompt) {
  ending_interface_on_error([&] { submit_prompt(ctx, std::move(prompt)); });
}

void show_command_reference(TuiState& state) {
  state.push_transcript_entry(plain_entry(std::string(kCommandReferenceTitle), command_reference_text()));
  state.status = std::string(kCommandReferenceStatus);
}

void run_command(LoopContext& ctx, const slash::Help&) {
  show_command_reference(ctx.state);
  ctx.state.composer.clear_input();
}

void run_command(LoopContext& ctx, const slash::Clear&) {
  ctx.state.composer.clear_input();
  ctx.state.status = "composer cleared";
}

void run_command(LoopContext& ctx, const slash::Model&) {
  ctx.state.composer.clear_input();
  if (ctx.state.turn.active) return;
  ctx.state.pickers.open_model(ctx.state.session.models, ctx.state.session.model);
}

void run_command(LoopContext& ctx, const slash::Session&) {
  ctx.state.composer.clear_input();
  if (ctx.state.turn.active) return;
  open_session_picker(ctx);
}

void run_command(LoopContext& ctx, const slash::Safety& command) {
  ctx.state.apply_safety_mode(command.mode);
  ctx.controller.set_safety_mode(command.mode);
  ctx.state.composer.clear_input();
}

void run_command(LoopContext& ctx, const slash::Reasoning& command) {
  ctx.state.apply_reasoning_mode(command.mode);
  ctx.controller.set_reasoning_mode(command.mode);
  ctx.state.composer.clear_input();
}

void run_command(LoopContext& ctx, const slash::Interaction& command) {
  const config::InteractionMode previous = ctx.state.modes.interaction;
  ctx.state.apply_interaction_mode(command.mode);
  ctx.controller.set_interaction_mode(command.mode);
  // Recorded even when unchanged: the log shows every choice the user made.
  append_session_event(
      ctx, session::SessionEvent::InteractionModeChanged{time::now_utc(), previous, command.mode});
  ctx.state.composer.clear_input();
}

void run_command(LoopContext& ctx, const slash::Busy& command) {
  // The busy-input mode belongs to the interface alone: the controller is
  // not told.
  const config::BusyInputMode previous = ctx.state.modes.busy_input;
  ctx.state.apply_busy_input_mode(command.mode);
  append_session_event(ctx,
                       session::SessionEvent::BusyInputModeChanged{time::now_utc(), previous, command.mode});
  ctx.state.composer.clear_input();
}

void run_command(LoopContext& ctx, const slash::QueueClear&) {
  const std::size_t removed = ctx.state.composer.clear_queued_prompts();
  ctx.state.composer.clear_input();
  ctx.state.push_transcript_entry(
      plain_entry("Queue cleared", "Removed " + std::to_string(removed) + " queued prompt(s)."));
}

namespace {

// An unknown command (or a known one used wrongly) that names a saved skill
// goes to the model as typed, which loads the skill for that turn.
void run_invalid_command(LoopContext& ctx, const slash::Invalid& command, std::string line) {
  ctx.state.composer.clear_input();
  if (is_dynamic_skill_invocation(ctx.controller.config().paths.skills_dir, line)) {
    submit_user_prompt(ctx, std::move(line));
    return;
  }
  ctx.state.push_transcript_entry(plain_entry(std::string(kUnknownSlashCommandTitle), command.message));
  ctx.state.status = std::string(kUnknownSlashCommandStatus);
}

}  // namespace

CommandOutcome dispatch_composer_line(LoopContext& ctx, const std::optional<SlashCommand>& command,
                                      std::string line) {
  if (!command) {
    ctx.state.composer.clear_input();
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
  if (!done) ctx.state.composer.clear_input();
  return CommandOutcome::Continue;
}

CommandOutcome dispatch_composer_line(LoopContext& ctx, std::string line) {
  // The parsed command is only read, never moved: the line is passed on.
  const std::optional<SlashCommand> command = parse_composer_command(line);
  return dispatch_composer_line(ctx, command, std::move(line));
}

}  // namespace kelvane::tui
