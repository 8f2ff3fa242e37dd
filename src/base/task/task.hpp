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

template <class T>
struct TaskState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::mutex mutex;
  std::condition_variable_any cv;
  // Guarded by `mutex`.
  // The thread waits for this before it runs the function, so that a
  // parent's stop can be linked to the task before the task looks at it.
  bool released = false;
  bool finished = false;
  std::optional<Stored> value;
  std::exception_ptr error;
};

// Stops a child task when its parent's token is stopped.
struct RequestStop {
  std::stop_source source;
  void operator()() const { source.request_stop(); }
};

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

}  // namespace detail

/// Owns one running or finished task. Move-only. `join` and the
/// destructor must not race with each other or with a move; `request_stop`,
/// `stop_token`, `is_finished` and `wait_finished` may be called from any
/// thread while the handle lives.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      stop_and_wait();
      state_ = std::move(other.state_);
      link_ = std::move(other.link_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  /// Requests stop and waits for the thread. An error of a task that was
  /// never joined is dropped.
  ~JoinHandle() { stop_and_wait(); }

  /// True until `join` has been called (and for a default handle, false).
  bool joinable() const { return thread_.joinable(); }

  /// Waits for the task to end and returns its result, or rethrows the
  /// exception it ended with. REQUIRES: joinable(); throws std::logic_error
  /// otherwise.
  T join() {
    if (!thread_.joinable()) throw std::logic_error("task already joined");
    thread_.join();
    link_.reset();
    auto state = std::move(state_);
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
  }

  /// Asks the task to stop; it sees its stop token stopped.
  void request_stop() {
    if (thread_.joinable()) thread_.request_stop();
  }

  std::stop_token stop_token() const { return thread_.get_stop_token(); }

  /// True when the task's function has returned or thrown.
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  /// Waits until the task has finished, without joining it.
  WaitStatus wait_finished(std::stop_token token, Deadline deadline = Deadline::never()) const {
    if (!state_) return WaitStatus::Ready;
    std::unique_lock lock(state_->mutex);
    return wait_until(state_->cv, lock, std::move(token), deadline, [this] { return state_->finished; });
  }

 private:
  template <class F>
  friend auto spawn_held(F&& f) -> JoinHandle<detail::task_result_t<F>>;
  template <class F>
  friend auto spawn(F&& f) -> JoinHandle<detail::task_result_t<F>>;
  template <class F>
  friend auto spawn(std::stop_token parent, F&& f) -> JoinHandle<detail::task_result_t<F>>;

  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

  void stop_and_wait() {
    if (thread_.joinable()) {
      thread_.request_stop();
      if (state_) release();  // a task never released would never end
      thread_.join();
    }
    link_.reset();
    state_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
  std::unique_ptr<std::stop_callback<detail::RequestStop>> link_;
  std::jthread thread_;  // last: started after the state it writes to exists
};

/// Starts `f` on a new thread that waits for `release` before it calls `f`.
template <class F>
auto spawn_held(F&& f) -> JoinHandle<detail::task_result_t<F>> {
  using T = detail::task_result_t<F>;
  JoinHandle<T> handle;
  auto state = std::make_shared<detail::TaskState<T>>();
  handle.state_ = state;
  handle.thread_ = std::jthread([state, fn = std::forward<F>(f)](std::stop_token token) mutable {
    {
      std::unique_lock lock(state->mutex);
      state->cv.wait(lock, [&] { return state->released; });
    }
    std::optional<typename detail::TaskState<T>::Stored> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        detail::invoke_task(fn, std::move(token));
        value.emplace();
      } else {
        value.emplace(detail::invoke_task(fn, std::move(token)));
      }
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(state->mutex);
      state->value = std::move(value);
      state->error = std::move(error);
      state->finished = true;
    }
    state->cv.notify_all();
  });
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
  handle.link_ = std::make_unique<std::stop_callback<detail::RequestStop>>(
      std::move(parent), detail::RequestStop{handle.thread_.get_stop_source()});
  handle.release();
  return handle;
}

}  // namespace kelvane::task
