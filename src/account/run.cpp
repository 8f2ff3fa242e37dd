#include "account/run.hpp"

#include "account/draw.hpp"
#include "app/screen_log.hpp"
#include "fs/standard_fds.hpp"
#include "term/line_input.hpp"
#include "term/tty_backend.hpp"
#include "theme/theme.hpp"

namespace kelvane::account {
namespace {

constexpr std::chrono::milliseconds kAccountInputWait{50};
constexpr std::size_t kAccountKeysPerFrame = 4096;

}  // namespace

AccountScreenResult run_loop(term::Terminal& terminal, term::Backend& backend, AccountState& state) {
  auto [sender, receiver] = task::channel<AccountEvent>();
  for (;;) {
    for (;;) {
      task::RecvResult<AccountEvent> next = receiver.try_recv();
      if (!next.value) break;
      StepOutcome outcome = state.apply_event(std::move(*next.value), sender);
      if (auto* done = std::get_if<ConfiguredAccount>(&outcome)) return std::move(*done);
      if (std::holds_alternative<AccountSetupExit>(outcome)) return AccountSetupExit{};
    }
    terminal.draw([&](term::Frame& frame) { draw(frame, state); });
    // Keys already waiting (a pasted key arrives as thousands of them) are
    // taken before the next frame, so that pasting never redraws the screen
    // once per character.
    task::Deadline wait = task::Deadline::after(kAccountInputWait);
    for (std::size_t taken = 0; taken < kAccountKeysPerFrame; ++taken) {
      const term::InputEvent input = backend.read_event(wait, {});
      if (input.kind == term::InputKind::Closed) throw Error("terminal input ended");
      if (input.kind == term::InputKind::Resumed) terminal.invalidate();
      if (input.kind == term::InputKind::TimedOut || input.kind == term::InputKind::Cancelled) break;
      wait = task::Deadline::after(std::chrono::nanoseconds(0));
      if (input.kind != term::InputKind::Key || input.key.kind != term::KeyKind::Press) continue;
      StepOutcome outcome = state.handle_key(input.key, sender);
      if (auto* done = std::get_if<ConfiguredAccount>(&outcome)) return std::move(*done);
      if (std::holds_alternative<AccountSetupExit>(outcome)) return AccountSetupExit{};
    }
  }
}

AccountScreenResult run(const AccountSetupContext& context, const config::AppPaths& paths) {
  const theme::ThemeGuard theme = theme::push_active(context.theme);
  AccountState state(paths, context);
  const app::ScreenLog log_to_file;
  // The backend takes the terminal over and gives it back when it goes,
  // whatever way the loop ends; a set-up step that fails undoes the steps
  // before it.
  term::TtyBackend backend(fs::kStandardOutput);
  term::Terminal terminal(backend);
  return run_loop(terminal, backend, state);
}

std::optional<app::AccountChoice> run_for_driver(const AccountSetupContext& context,
                                                 const config::AppPaths& paths) {
  // Without a terminal there is no screen to show: the missing key is
  // reported with the guidance on setting one, as by every command.
  if (!context.has_saved_key && !term::is_terminal(fs::kStandardOutput)) {
    throw config::missing_value_error("api_key", paths.config_file);
  }
  AccountScreenResult result = run(context, paths);
  auto* configured = std::get_if<ConfiguredAccount>(&result);
  if (configured == nullptr) return std::nullopt;
  return app::AccountChoice{.model = std::move(configured->model),
                            .api_base_url = std::move(configured->api_base_url),
                            .api_key = std::move(configured->api_key)};
}

}  // namespace kelvane::account
