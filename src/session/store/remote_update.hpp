#pragma once
// Bounding the wait for the hosted service in session updates. A session
// update (registration, title, model or working-directory patch) is best
// effort, so a service that never answers must not stall the session: the
// call runs on a task of its own and is stopped when its time is up. The
// patches of an open session go further: they are queued and sent on a task
// of their own, so that no append, and so no prompt, waits for them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "protocol/remote_session.hpp"
#include "task/task.hpp"

namespace kelvane::client {
class OpenAiClient;
}

namespace kelvane::session {

/// Runs `call` with a stop token that is stopped when `limit` has passed or
/// `stop` is stopped, and waits for it. Rethrows the call's error; throws
/// "no answer from the hosted service within {limit} ms" when time ran out,
/// or "cancelled" when `stop` came first.
void run_remote_update(std::chrono::nanoseconds limit, std::stop_token stop,
                       std::function<void(std::stop_token)> call);

/// The remote-session patches of one open session, sent one after another
/// in the order given, each within `limit` (as `run_remote_update`); the
/// answers and failures are dropped. The task that sends them starts with
/// the first patch. Destroying the queue stops it, abandoning what is not
/// sent yet. Thread-safe.
class RemoteUpdateQueue {
 public:
  explicit RemoteUpdateQueue(std::chrono::nanoseconds limit);
  ~RemoteUpdateQueue();
  RemoteUpdateQueue(const RemoteUpdateQueue&) = delete;
  RemoteUpdateQueue& operator=(const RemoteUpdateQueue&) = delete;

  /// Queues `patch` for session `remote_id` through `client`; returns at once.
  void send(std::shared_ptr<const client::OpenAiClient> client, std::string remote_id,
            protocol::RemoteSessionPatchRequest patch);

 private:
  struct Patch {
    std::shared_ptr<const client::OpenAiClient> client;
    std::string remote_id;
    protocol::RemoteSessionPatchRequest request;
  };
  struct Queue {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Patch> waiting;  // guarded by `mutex`
  };
  static void send_all(Queue& queue, std::chrono::nanoseconds limit, const std::stop_token& stop);

  const std::chrono::nanoseconds limit_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::once_flag started_;
  task::JoinHandle<void> sender_;  // last: stopped and waited for first
};

}  // namespace kelvane::session
