#include "app/commands/session/run_cli.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "app/support/runtime.hpp"
#include "app/support/session_selection.hpp"
#include "app/support/session_upkeep.hpp"
#include "app/support/turn_summary.hpp"
#include "controller/controller.hpp"
#include "controller/runtime_event.hpp"
#include "controller/turn/cli_turn.hpp"
#include "error/panic.hpp"
#include "process/interrupt_listener.hpp"
#include "session/record/session_event.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

/// How long an interrupted turn is given to reach its next wait and stop
/// before the interruption is recorded anyway. Every wait of a turn (the
/// stream, a child process, an approval question) ends at once on a stop,
/// so this is only a bound for the unexpected.
constexpr auto kStopGrace = std::chrono::seconds(2);

enum class Written { Yes, ReaderGone, Failed };

/// Event lines shorter than this are written with their line feed at once.
constexpr std::size_t kOneWriteLineBytes = 64 * 1024;

/// Writes and tells a reader that went away (a broken pipe) from any other
/// failure.
Written write_out(const Output& out, std::string_view text) {
  if (out.write_outside(text)) return Written::Yes;
  return errno == EPIPE ? Written::ReaderGone : Written::Failed;
}

/// How long an approval question waits for the line that announces it.
/// The driver prints that line as soon as the event arrives; this only
/// bounds a driver that stopped printing.
constexpr auto kAnnouncementWait = std::chrono::seconds(2);

/// Orders the two writers of standard output around an approval: the
/// driver prints the "approval needed>" line from the event channel, the
/// turn's approver then writes the request and the question, so that the
/// question comes after everything it asks about.
class ApprovalAnnouncements {
 public:
  /// The driver has printed one more "approval needed>" line.
  void announced() {
    {
      const std::lock_guard lock(mutex_);
      ++shown_;
    }
    changed_.notify_all();
  }
  /// The approver is about to ask: waits until its request's line is out.
  void await_next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const std::uint64_t asked = ++asked_;
    (void)changed_.wait_for(lock, stop, kAnnouncementWait, [&] { return shown_ >= asked; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t shown_ = 0;
  std::uint64_t asked_ = 0;
};

/// The turn task's result: the turn's own error unchanged; anything that
/// is not an error of the turn (a fault of its thread) under "join cli
/// controller task".
void join_turn(task::JoinHandle<void>& turn) {
  try {
    turn.join();
  } catch (const Error&) {
    throw;
  } catch (const Panic& panic) {
    throw Error(panic.message()).context("join cli controller task");
  } catch (...) {
    throw current_exception_as_error().context("join cli controller task");
  }
}

}  // namespace

int run_cli(const CommandContext& ctx, config::RuntimeConfig settings, std::string prompt,
            const session::SessionHandle& session) {
  validate_model_and_take_limits(settings);
  const controller::Controller controller(settings);
  (void)record_repo_profile_loaded(session, settings.paths.repo_profiles_dir);

  const std::string session_line = "Session " + session.snapshot().id + "\n";
  if (write_out(ctx.out, session_line) == Written::ReaderGone) return 0;

  // Listening before the turn starts: a request to stop that comes while
  // its first command starts still reaches the turn and its children.
  const process::InterruptListener interrupts;
  auto [sender, receiver] = controller::runtime_event_channel();
  const auto announcements = std::make_shared<ApprovalAnnouncements>();
  approval::PromptStreams prompts = approval::PromptStreams::standard();
  prompts.await_announcement = [announcements](std::stop_token stop) {
    announcements->await_next(std::move(stop));
  };
  task::JoinHandle<void> turn = controller::spawn_cli_turn(controller, session, std::move(prompt),
                                                           std::move(sender), std::move(prompts));

  CliTurnSummary summary;
  bool interrupted = false;
  for (;;) {
    auto next = receiver.recv(interrupts.token());
    if (next.status == task::RecvStatus::Cancelled) {
      interrupted = true;
      break;
    }
    if (!next.value) break;  // the turn has ended and dropped its sender
    const controller::RuntimeEvent& event = *next.value;
    summary.record_event(event);
    if (std::optional<std::string> line = event.render_cli()) {
      // Nobody reads our output any more: the turn ends on its own. A line
      // goes out with its line feed in one write; only a long one (a reply's
      // line can be megabytes, not worth a copy) has the feed on its own.
      Written written = Written::Yes;
      if (line->size() < kOneWriteLineBytes) {
        line->push_back('\n');
        written = write_out(ctx.out, *line);
      } else {
        written = write_out(ctx.out, *line);
        if (written == Written::Yes) written = write_out(ctx.out, "\n");
      }
      if (written == Written::ReaderGone) break;
    }
    if (std::holds_alternative<controller::RuntimeEvent::ApprovalRequested>(event.value)) {
      announcements->announced();
    }
    if (const auto* complete = std::get_if<controller::RuntimeEvent::TurnComplete>(&event.value)) {
      const std::string status = complete->finish_reason.value_or("completed");
      std::string rendered = summary.render(status);
      (void)write_out(ctx.out, "summary>\n" + rendered + "\n");
      session.append_event(session::SessionEvent::TurnSummary{
          .at = time::now_utc(), .status = status, .detail = std::move(rendered), .trace = complete->trace});
    }
  }

  if (!interrupted) {
    try {
      join_turn(turn);
    } catch (const Error&) {
      // A turn that failed ends its session as orderly as one that
      // completed: the next run must not take it for a crash.
      close_and_push(session, "failed");
      throw;
    }
    close_and_push(session, "completed");
    return 0;
  }

  (void)ctx.out.write("\nInterrupted. Recording turn interruption...\n");
  // The turn is stopped before the interruption is recorded, so that
  // nothing it still had in hand lands after the record or the close.
  turn.request_stop();
  (void)turn.wait_finished({}, task::Deadline::after(kStopGrace));
  controller.record_shutdown_interrupt(session);
  close_and_push(session, "interrupted");
  // As a shell reports a command that a signal ended.
  return 128 + interrupts.signal();
}

}  // namespace kelvane::app
