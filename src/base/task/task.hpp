#pragma once
// Spawned tasks: a function run on its own thread, with a join handle that
// carries its result or its exception and a stop source for cooperative
// cancellation. No exception escapes the thread: it is kept and rethrown by
// `join`. Nothing runs detached: destroying a handle requests stop and waits
// for the thread to end.
//
//   auto handle = task::spawn([](std::stop_token stop) { return fetch(stop); });
//   handle.request_stop();          // the task sees stop.stop_requested()
//   auto value = handle.join();     // the result, or the task's exception

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "task/wait.hpp"

namespace kelvane::task {

namespace detail {

template <class F>
auto invoke_task(F& f, std::stop_token token) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return f(std::move(token));
  } else {
    return f();
  }
}

template <class F>
using task_result_t = decltype(invoke_task(std::declval<std::decay_t<F>&>(), std::stop_token{}));

// What a task shares with its handle, whatever it returns. The thread and
// the waits on it are made once, in the source file, for every task.
struct TaskCore {
  std::mutex mutex;
  std::condition_variable_any cv;
  // Guarded by `mutex`.
  // The thread waits for this before it runs the function, so that a
  // parent's stop can be linked to the task before the task looks at it.
  bool released = false;
  bool finished = false;
  // Written by the thread before `finished`, read only after it is joined.
  std::exception_ptr error;

  TaskCore() = default;
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  virtual ~TaskCore();
  /// Calls the function and keeps its result, or its exception in `error`.
  virtual void run(std::stop_token token) noexcept = 0;
  /// Destroys the function (and what it holds) on the task's own thread.
  virtual void drop_function() noexcept = 0;
};

template <class T>
struct TaskResult : TaskCore {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  // Written by the thread before `finished`, read only after it is joined.
  std::optional<Stored> value;
};

template <class T, class Fn>
struct TaskOf final : TaskResult<T> {
  template <class F>
  explicit TaskOf(F&& f) : fn(std::in_place, std::forward<F>(f)) {}

  void run(std::stop_token token) noexcept override {
    try {
      if constexpr (std::is_void_v<T>) {
        invoke_task(*fn, std::move(token));
        this->value.emplace();
      } else {
        this->value.emplace(invoke_task(*fn, std::move(token)));
      }
    } catch (...) {
      this->error = std::current_exception();
    }
  }
  void drop_function() noexcept override { fn.reset(); }

  std::optional<Fn> fn;
};

// Stops a child task when its parent's token is stopped.
struct RequestStop {
  std::stop_source source;
  void operator()() const { source.request_stop(); }
};

// The part of a join handle that does not depend on the result type.
class TaskHandle {
 public:
  TaskHandle();
  TaskHandle(TaskHandle&& other) noexcept;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();

  bool joinable() const;
  void request_stop();
  std::stop_token stop_token() const;
  bool is_finished() const;
  WaitStatus wait_finished(std::stop_token token, Deadline deadline) const;

 protected:
  /// Starts the thread of `core`; it waits for `release` before it runs.
  void start(std::shared_ptr<TaskCore> core);
  /// Also stops the task when `parent` is stopped (at once when it is).
  void link_to(std::stop_token parent);
  void release();
  /// Waits for the thread and rethrows the task's exception; the core, for
  /// its result. Throws std::logic_error when already joined.
  std::shared_ptr<TaskCore> join_core();

 private:
  void stop_and_wait();

  std::shared_ptr<TaskCore> state_;
  std::unique_ptr<std::stop_callback<RequestStop>> link_;
  std::jthread thread_;  // last: started after the state it writes to exists
};

}  // namespace detail

/// Owns one running or finished task. Move-only. `join` and the
/// destructor must not race with each other or with a move; `request_stop`,
/// `stop_token`, `is_finished` and `wait_finished` may be called from any
/// thread while the handle lives.
template <class T>
class JoinHandle : private detail::TaskHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  /// Requests stop and waits for the thread. An error of a task that was
  /// never joined is dropped.
  ~JoinHandle() = default;

  /// True until `join` has been called (and for a default handle, false).
  using TaskHandle::joinable;

  /// Waits for the task to end and returns its result, or rethrows the
  /// exception it ended with. REQUIRES: joinable(); throws std::logic_error
  /// otherwise.
  T join() {
    std::shared_ptr<detail::TaskCore> core = join_core();
    if constexpr (!std::is_void_v<T>) return std::move(*static_cast<detail::TaskResult<T>&>(*core).value);
  }

  /// Asks the task to stop; it sees its stop token stopped.
  using TaskHandle::request_stop;

  using TaskHandle::stop_token;

  /// True when the task's function has returned or thrown.
  using TaskHandle::is_finished;

  /// Waits until the task has finished, without joining it.
  WaitStatus wait_finished(std::stop_token token, Deadline deadline = Deadline::never()) const {
    return TaskHandle::wait_finished(std::move(token), deadline);
  }

 private:
  template <class F>
  friend auto spawn_held(F&& f) -> JoinHandle<detail::task_result_t<F>>;
  template <class F>
  friend auto spawn(F&& f) -> JoinHandle<detail::task_result_t<F>>;
  template <class F>
  friend auto spawn(std::stop_token parent, F&& f) -> JoinHandle<detail::task_result_t<F>>;
};

/// Starts `f` on a new thread that waits for `release` before it calls `f`.
template <class F>
auto spawn_held(F&& f) -> JoinHandle<detail::task_result_t<F>> {
  using T = detail::task_result_t<F>;
  JoinHandle<T> handle;
  handle.start(std::make_shared<detail::TaskOf<T, std::decay_t<F>>>(std::forward<F>(f)));
  return handle;
}

/// Runs `f` on a new thread. `f` takes a `std::stop_token` (its handle's) or
/// nothing. Throws std::system_error when no thread can be started.
template <class F>
auto spawn(F&& f) -> JoinHandle<detail::task_result_t<F>> {
  auto handle = spawn_held(std::forward<F>(f));
  handle.release();
  return handle;
}

/// As `spawn(f)`, and the task is also stopped when `parent` is stopped (at
/// once when it already is): cancelling a turn stops the tasks it started.
template <class F>
auto spawn(std::stop_token parent, F&& f) -> JoinHandle<detail::task_result_t<F>> {
  auto handle = spawn_held(std::forward<F>(f));
  handle.link_to(std::move(parent));
  handle.release();
  return handle;
}

}  // namespace kelvane::task
