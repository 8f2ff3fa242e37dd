#pragma once
// A pool of threads for work that blocks (file-system calls, whole-file
// reads and writes), so that a caller can wait for it under a deadline and
// walk away when the deadline passes. A task the caller stopped waiting for
// is not interrupted: it runs to its end on its thread and its value is
// dropped, so it must own copies of everything it touches.
//
//   auto task = task::spawn_blocking([path = path] { return read(path); });
//   auto done = task.wait(stop, task::Deadline::after(30s));
//   if (done) return done->take();   // the value, or the task's exception
//
// The pool grows when no thread is idle, so tasks that outlive their
// callers' deadlines do not hold up new ones; threads idle for a while end.
// No exception escapes a pool thread: a task's exception is carried to its
// waiter. The process's pool is joined when the process exits (after
// `main` returns): exit waits for running tasks, and queued ones are dropped.
// A child forked from the process starts with a process pool of its own:
// the parent's threads are not in it.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "task/channel.hpp"
#include "task/oneshot.hpp"
#include "task/wait.hpp"

namespace kelvane::task {

/// How a blocking task ended: its value, or the exception it threw.
template <class T>
class Completion {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit Completion(Stored value) : outcome_(std::move(value)) {}
  explicit Completion(std::exception_ptr error) : outcome_(std::move(error)) {}

  bool failed() const { return std::holds_alternative<std::exception_ptr>(outcome_); }

  /// The value, or the task's exception rethrown. Call once.
  T take() {
    if (failed()) std::rethrow_exception(std::get<std::exception_ptr>(outcome_));
    if constexpr (!std::is_void_v<T>) return std::move(std::get<Stored>(outcome_));
  }

 private:
  std::variant<Stored, std::exception_ptr> outcome_;
};

/// The waiting side of a task on a pool. Move-only; dropping it leaves the
/// task running and discards its value.
template <class T>
class BlockingTask {
 public:
  BlockingTask() = default;
  explicit BlockingTask(OneshotReceiver<Completion<T>> done) : done_(std::move(done)) {}

  /// Waits until the task ends, `stop` is requested or `deadline` passes.
  /// `Value`: the task's completion. `Closed`: the task was dropped without
  /// running (its pool shut down). `Cancelled` / `TimedOut`: it still runs.
  RecvResult<Completion<T>> wait(std::stop_token stop = {}, Deadline deadline = Deadline::never()) {
    return done_.recv(std::move(stop), deadline);
  }
  /// The completion if the task has ended; `Empty` while it runs.
  RecvResult<Completion<T>> try_wait() { return done_.try_recv(); }

 private:
  OneshotReceiver<Completion<T>> done_;
};

class BlockingPool {
 public:
  struct Options {
    /// At most this many threads; beyond it tasks queue.
    std::size_t max_threads = 128;
    /// A thread that finds no work for this long ends. A thread with no
    /// task sleeps: a turn's tasks come a model reply apart, and a thread
    /// looking for the next through the reply would take a processor that
    /// a busy machine needs for the server and the turn's own work. It
    /// looks only once told that a task is on its way (`expect_work`).
    std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  /// Drops the queued tasks (their waiters see `Closed`) and joins every
  /// thread, waiting for the running tasks to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// The process's pool, joined at exit.
  static BlockingPool& global();

  /// Runs `f()` on a thread of this pool. Throws std::system_error when no
  /// thread can be started and none is there to run it. A task handed over
  /// by a thread kept to its processor (`task::KeptToProcessor`) runs on
  /// that processor when an idle thread takes it; threads it starts are
  /// not kept.
  template <class F>
  auto spawn(F&& f) -> BlockingTask<std::invoke_result_t<std::decay_t<F>&>>;

  /// Says a task is about to come (a streamed reply names a file tool
  /// whose arguments are still on their way): an idle thread, or a first
  /// one when the pool has none, wakes now and looks for it for a moment
  /// (`task::Look`), so that the task finds a thread already awake instead
  /// of paying for a sleeping one's wake-up. Does nothing while a thread
  /// already looks, a task waits or looks are off.
  void expect_work();

  /// Threads alive now (running or idle); for tests and diagnostics.
  std::size_t thread_count() const;
  /// Threads waiting for a task now; for tests and diagnostics.
  std::size_t idle_thread_count() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
    /// The processor of the kept thread that handed it over
    /// (`task::KeptToProcessor`), or -1.
    int processor = -1;
  };
  template <class F, class T>
  struct JobFor;

  void submit(std::unique_ptr<Job> job);
  /// In a forked child: leaves the parent's threads, queue and lock behind
  /// (they are not the child's) and starts with none.
  void start_afresh_in_child() noexcept;

  struct State;
  std::unique_ptr<State> state_;
};

template <class F, class T>
struct BlockingPool::JobFor final : BlockingPool::Job {
  JobFor(F fn, OneshotSender<Completion<T>> done) : fn(std::move(fn)), done(std::move(done)) {}

  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        done.send(Completion<T>(std::monostate{}));
      } else {
        done.send(Completion<T>(fn()));
      }
    } catch (...) {
      done.send(Completion<T>(std::current_exception()));
    }
  }

  F fn;
  OneshotSender<Completion<T>> done;
};

template <class F>
auto BlockingPool::spawn(F&& f) -> BlockingTask<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using T = std::invoke_result_t<Fn&>;
  auto [tx, rx] = oneshot<Completion<T>>();
  submit(std::make_unique<JobFor<Fn, T>>(Fn(std::forward<F>(f)), std::move(tx)));
  return BlockingTask<T>(std::move(rx));
}

/// `BlockingPool::global().spawn(f)`.
template <class F>
auto spawn_blocking(F&& f) {
  return BlockingPool::global().spawn(std::forward<F>(f));
}

}  // namespace kelvane::task
