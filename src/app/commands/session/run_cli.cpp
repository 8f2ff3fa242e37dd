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
#include <string>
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
#include "task/wait.hpp"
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

/// The events of a tool round trip come in a burst: the reply's calls, the
/// call's start and end and the next request, all within a millisecond or
/// so. Waking the printer for each of them costs the turn's thread a system
/// call, and on a virtual machine the wake-up of a halted processor, in the
/// middle of the round trip. So an event that wakes the printer this soon
/// after the event before it opens a gathering: the printer lets what follows
/// come for this long, unwoken, then prints it all in one write. A lone
/// event (the first of a turn, a reply after a long wait) is printed at
/// once, and the turn's end (its sender gone) ends a gathering at once.
constexpr auto kGatheringWindow = std::chrono::milliseconds(2);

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
  // Lines of the events taken so far, written when the events that came
  // together have all been taken.
  std::string pending;
  bool reader_gone = false;
  const auto write_pending = [&] {
    if (pending.empty() || reader_gone) return;
    reader_gone = write_out(ctx.out, pending) == Written::ReaderGone;
    pending.clear();
  };
  std::chrono::steady_clock::time_point last_taken{};
  bool gather = false;
  while (!reader_gone) {
    auto next = receiver.try_recv();
    if (next.status == task::RecvStatus::Empty) {
      write_pending();
      if (reader_gone) break;
      if (gather) {
        gather = false;
        if (!receiver.gather_until(task::Deadline::after(kGatheringWindow), interrupts.token())) {
          interrupted = true;
          break;
        }
        continue;
      }
      next = receiver.recv(interrupts.token());
      gather = std::chrono::steady_clock::now() - last_taken < kGatheringWindow;
    }
    if (next.status == task::RecvStatus::Cancelled) {
      interrupted = true;
      break;
    }
    if (!next.value) break;  // the turn has ended and dropped its sender
    last_taken = std::chrono::steady_clock::now();
    const controller::RuntimeEvent& event = *next.value;
    summary.record_event(event);
    if (std::optional<std::string> line = event.render_cli()) {
      // Nobody reads our output any more: the turn ends on its own. A line
      // goes out with its line feed; only a long one (a reply's line can be
      // megabytes, not worth a copy) is written on its own, the feed after.
      if (line->size() < kOneWriteLineBytes) {
        pending += *line;
        pending.push_back('\n');
      } else {
        write_pending();
        Written written = reader_gone ? Written::ReaderGone : write_out(ctx.out, *line);
        if (written == Written::Yes) written = write_out(ctx.out, "\n");
        reader_gone = written == Written::ReaderGone;
      }
      if (reader_gone) break;
    }
    if (std::holds_alternative<controller::RuntimeEvent::ApprovalRequested>(event.value)) {
      // The approver writes its question once the line that announces it
      // is out, and the turn waits for the answer meanwhile.
      write_pending();
      announcements->announced();
    }
    if (const auto* complete = std::get_if<controller::RuntimeEvent::TurnComplete>(&event.value)) {
      const std::string status = complete->finish_reason.value_or("completed");
      std::string rendered = summary.render(status);
      pending += "summary>\n" + rendered + "\n";
      write_pending();
      if (reader_gone) break;
      session.append_event(session::SessionEvent::TurnSummary{
          .at = time::now_utc(), .status = status, .detail = std::move(rendered), .trace = complete->trace});
    }
  }
  // What was taken before an interruption or the turn's end is printed.
  write_pending();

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
