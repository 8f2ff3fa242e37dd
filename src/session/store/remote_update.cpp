/*
 * Puts a time limit on calls to the hosted service and sends queued session patches in the
 * background. Senders push patches under the queue's mutex, and one task pops them in order and
 * runs each through the bounded call. A failed patch is logged and dropped, so later ones still go
 * out.
 */
#include "session/store/remote_update.hpp"

#include <fmt/format.h>

#include <utility>

#include "client/openai_client.hpp"
#include "error/error.hpp"
#include "log/best_effort.hpp"

namespace kelvane::session {

void run_remote_update(std::chrono::nanoseconds limit, std::stop_token stop,
                       std::function<void(std::stop_token)> call) {
  // Capturing `call` by reference relies on the task being joined before this function returns.
  auto running = task::spawn(stop, [&call](std::stop_token token) { call(std::move(token)); });
  const auto status = running.wait_finished(stop, task::Deadline::after(limit));
  if (status == task::WaitStatus::Ready) {
    running.join();
    return;
  }
  running.request_stop();
  try {
    // A join that does not throw means the call completed despite the stop, so it counts as
    // success even past the limit.
    running.join();
    return;  // it finished after all
  } catch (...) {
    log::best_effort_failed("kelvane::session", "finish stopped remote update");
    // The call's own report of being stopped says less than why it was.
  }
  if (status == task::WaitStatus::Cancelled) throw Error("cancelled");
  // The cast truncates: a limit of 2,500,000 ns reads as 2 ms.
  throw Error(fmt::format("no answer from the hosted service within {} ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
}

RemoteUpdateQueue::RemoteUpdateQueue(std::chrono::nanoseconds limit) : limit_(limit) {}

RemoteUpdateQueue::~RemoteUpdateQueue() = default;

void RemoteUpdateQueue::send(std::shared_ptr<const client::OpenAiClient> client, std::string remote_id,
                             protocol::RemoteSessionPatchRequest patch) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->waiting.push_back({std::move(client), std::move(remote_id), std::move(patch)});
  }
  queue_->changed.notify_all();
  std::call_once(started_, [this] {
    // The task holds its own reference to the queue and a copy of the limit, not `this`.
    sender_ = task::spawn(
        [queue = queue_, limit = limit_](std::stop_token stop) { send_all(*queue, limit, stop); });
  });
}

void RemoteUpdateQueue::send_all(Queue& queue, std::chrono::nanoseconds limit, const std::stop_token& stop) {
  std::unique_lock lock(queue.mutex);
  // After a stop, this wait still returns true while patches remain, so they pass through with a
  // stopped token until the queue is empty.
  while (queue.changed.wait(lock, stop, [&] { return !queue.waiting.empty(); })) {
    Patch patch = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    // Unlocked during the call, so `send` never waits for the service.
    lock.unlock();
    try {
      run_remote_update(limit, stop, [&](std::stop_token token) {
        (void)patch.client->patch_remote_session(patch.remote_id, patch.request, std::move(token));
      });
    } catch (const std::exception&) {
      log::best_effort_failed("kelvane::session", "send remote session update");
      // Best effort: the session's own files are written already.
    }
    lock.lock();
  }
}

}  // namespace kelvane::session
