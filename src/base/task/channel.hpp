#pragma once
// An unbounded multi-producer channel. `send` never blocks; `recv` blocks
// until a value comes, the channel is closed, its stop token is stopped or
// its deadline passes. The channel closes when every sender is gone or when
// either side calls `close`; values sent before that can still be received.
// A receiver that also waits on something else (a terminal, a socket) can
// have an arrival hook called, so that it need not poll the channel.
//
//   auto [tx, rx] = task::channel<Event>();
//   auto worker = task::spawn([tx = std::move(tx)] { tx.send(Event{}); });
//   while (auto r = rx.recv(stop)) handle(*r);   // ends on close or stop

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "task/wait.hpp"

namespace kelvane::task {

enum class RecvStatus {
  Value,      // a value was received
  Empty,      // try_recv only: nothing there yet
  Closed,     // nothing there and nothing more will come
  Cancelled,  // the stop token was stopped first
  TimedOut,   // the deadline passed first
};

/// What a receive gave: a value, or why there is none.
template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;  // set exactly when status is Value

  explicit operator bool() const { return status == RecvStatus::Value; }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex`.
  std::deque<T> queue;
  std::size_t senders = 0;
  bool closed = false;
  bool gathering = false;  // the receiver lets values gather: sends do not wake it
  std::function<void()> on_arrival;

  bool finished() const { return closed || senders == 0; }
};

template <class T>
RecvResult<T> take_front(ChannelState<T>& state) {
  RecvResult<T> result{RecvStatus::Value, std::move(state.queue.front())};
  state.queue.pop_front();
  return result;
}

}  // namespace detail

template <class T>
class Receiver;

/// The sending side. Copy it to give more producers their own sender; the
/// channel closes when the last copy is destroyed. Each `Sender` object may
/// be used by one thread at a time; copies may be used concurrently.
///
/// The members are defined below the classes, not inside them, so that a
/// channel of a type used in many files can be made once (an `extern
/// template` beside the type and one explicit instantiation) instead of in
/// every file that sends.
template <class T>
class Sender {
 public:
  /// A sender of no channel: `send` returns false.
  Sender() = default;
  Sender(const Sender& other);
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other);
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();

  /// Queues `value`; false (and the value dropped) when the channel is
  /// closed. Never blocks beyond a short lock.
  bool send(T value) const;

  /// Closes the channel for every sender; queued values stay receivable.
  void close() const;

  /// True when sends will fail (closed, or the receiver is gone).
  bool is_closed() const;

  /// Waits until sends will fail, `deadline` passes or `token` is stopped:
  /// a producer that pauses between sends ends its pause as soon as nobody
  /// listens any more. True when the channel is closed.
  bool wait_closed(Deadline deadline, std::stop_token token = {}) const;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state);

  void acquire();
  void release();

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// The receiving side; one owner, move-only. `recv`, `try_recv` and `close`
/// are safe to call from any thread, but not concurrently with a move or the
/// destructor. Destroying it closes the channel.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  /// The next value in send order. Queued values come before `Closed`, and
  /// before `Cancelled` when stop is requested while values wait.
  RecvResult<T> recv(std::stop_token token = {}, Deadline deadline = Deadline::never());

  /// The next value if one is queued; never blocks.
  RecvResult<T> try_recv();

  /// Lets values gather until `deadline`: the sends meanwhile wake nobody,
  /// so that a burst of them costs their senders no wake-up of this thread
  /// each. The channel's closing ends the wait at once, as `token`'s stop
  /// does. False when the stop ended it. Take what gathered with `try_recv`.
  bool gather_until(Deadline deadline, std::stop_token token = {});

  /// Calls `hook` whenever a send puts a value into an empty queue (not for
  /// the values that follow while it is not empty: a receiver that takes
  /// everything queued after each call misses none). The hook runs on the
  /// sending thread under the channel's lock, so it must be short and must
  /// not use this channel. An empty function removes it; once this returns,
  /// the hook it replaced is neither running nor called again.
  void set_arrival_hook(std::function<void()> hook);

  /// Refuses further sends; queued values stay receivable.
  void close();

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
Sender<T>::Sender(const Sender& other) : state_(other.state_) {
  acquire();
}

template <class T>
Sender<T>::Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
  acquire();
}

template <class T>
Sender<T>& Sender<T>::operator=(const Sender& other) {
  if (this != &other) {
    release();
    state_ = other.state_;
    acquire();
  }
  return *this;
}

template <class T>
Sender<T>& Sender<T>::operator=(Sender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Sender<T>::~Sender() {
  release();
}

template <class T>
bool Sender<T>::send(T value) const {
  if (!state_) return false;
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    const bool was_empty = state_->queue.empty();
    state_->queue.push_back(std::move(value));
    // Under the lock: once the receiver has removed its hook, no send is
    // still inside it.
    if (was_empty && state_->on_arrival) state_->on_arrival();
    // The one receiver waits only on an empty queue: a value behind others
    // is found without a wake-up, which would cost the sender a system call.
    wake = was_empty && !state_->gathering;
  }
  if (wake) state_->cv.notify_all();
  return true;
}

template <class T>
void Sender<T>::close() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

template <class T>
bool Sender<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

template <class T>
bool Sender<T>::wait_closed(Deadline deadline, std::stop_token token) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  auto& state = *state_;
  (void)wait_until(state.cv, lock, std::move(token), deadline, [&state] { return state.closed; });
  return state.closed;
}

template <class T>
void Sender<T>::acquire() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

template <class T>
void Sender<T>::release() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  if (last) state_->cv.notify_all();
  state_.reset();
}

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Receiver<T>::~Receiver() {
  close();
}

template <class T>
RecvResult<T> Receiver<T>::recv(std::stop_token token, Deadline deadline) {
  if (!state_) return {};
  std::unique_lock lock(state_->mutex);
  auto& state = *state_;
  const WaitStatus waited = wait_until(state.cv, lock, std::move(token), deadline,
                                       [&state] { return !state.queue.empty() || state.finished(); });
  if (!state.queue.empty()) return detail::take_front(state);
  if (state.finished()) return {};
  return {waited == WaitStatus::Cancelled ? RecvStatus::Cancelled : RecvStatus::TimedOut, std::nullopt};
}

template <class T>
RecvResult<T> Receiver<T>::try_recv() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty()) return detail::take_front(*state_);
  return {state_->finished() ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
}

template <class T>
bool Receiver<T>::gather_until(Deadline deadline, std::stop_token token) {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  auto& state = *state_;
  state.gathering = true;
  const WaitStatus waited =
      wait_until(state.cv, lock, std::move(token), deadline, [&state] { return state.finished(); });
  state.gathering = false;
  return waited != WaitStatus::Cancelled;
}

template <class T>
void Receiver<T>::set_arrival_hook(std::function<void()> hook) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->on_arrival = std::move(hook);
}

template <class T>
void Receiver<T>::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

/// A new open channel with one sender.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kelvane::task
