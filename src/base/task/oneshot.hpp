#pragma once
// A one-shot channel: one value, sent once. The receiver learns whether the
// value came or the sender went away without sending; the sender learns
// whether the receiver is still there.
//
//   auto [reply_tx, reply_rx] = task::oneshot<Answer>();
//   ... hand reply_tx to the worker, which calls reply_tx.send(answer) ...
//   auto r = reply_rx.recv(stop, task::Deadline::after(timeout));

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "task/channel.hpp"
#include "task/wait.hpp"

namespace kelvane::task {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex`.
  std::optional<T> value;
  bool sender_done = false;  // sent, or gone without sending
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

/// Move-only. Used by one thread at a time; `is_closed` may be asked from
/// any thread while the sender lives.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  /// Without a send, the receiver sees `Closed`.
  ~OneshotSender() { release(); }

  /// Delivers `value`; false when the receiver is gone or a value was
  /// already sent (the value is then dropped).
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->value.emplace(std::move(value));
      state_->sender_done = true;
    }
    state_->cv.notify_all();
    state_.reset();
    return true;
  }

  /// True when the receiver is gone, so a send would be lost.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_done = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// Move-only. Its methods are safe from any thread, but not concurrently
/// with a move or the destructor. After the value was taken, further
/// receives give `Closed`.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  /// The value, or `Closed` when the sender went away without sending, or
  /// `Cancelled` / `TimedOut`. A value already there wins over a stop.
  RecvResult<T> recv(std::stop_token token = {}, Deadline deadline = Deadline::never()) {
    if (!state_) return {};
    std::unique_lock lock(state_->mutex);
    auto& state = *state_;
    const WaitStatus waited = wait_until(state.cv, lock, std::move(token), deadline,
                                         [&state] { return state.value.has_value() || state.sender_done; });
    if (state.value) return take(state);
    if (state.sender_done) return {};
    return {waited == WaitStatus::Cancelled ? RecvStatus::Cancelled : RecvStatus::TimedOut, std::nullopt};
  }

  /// The value if it has come; `Empty` while the sender may still send.
  RecvResult<T> try_recv() {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    if (state_->value) return take(*state_);
    return {state_->sender_done ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  static RecvResult<T> take(detail::OneshotState<T>& state) {
    RecvResult<T> result{RecvStatus::Value, std::move(state.value)};
    state.value.reset();
    return result;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->value.reset();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

/// A new one-shot channel.
template <class U>
std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<U>>();
  return {OneshotSender<U>(state), OneshotReceiver<U>(state)};
}

}  // namespace kelvane::task
