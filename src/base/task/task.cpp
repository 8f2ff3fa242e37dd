/*
 * Runs a task on its own thread behind a gate, and lets its handle watch, stop and join it.
 * `start` launches a thread that sleeps until `release` opens the gate; `link_to` belongs between
 * the two, so that a parent already stopped is seen by the function from its start. Handle and
 * thread share one `TaskCore`: its mutex guards the two flags, while the error is read only after
 * the join.
 */
#include "task/task.hpp"

#include "task/processor.hpp"

namespace kelvane::task::detail {

TaskCore::~TaskCore() = default;

TaskHandle::TaskHandle() = default;
TaskHandle::TaskHandle(TaskHandle&& other) noexcept = default;

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    // The old task is stopped and joined before its fields are replaced, so an assignment can
    // block until that task ends.
    stop_and_wait();
    state_ = std::move(other.state_);
    link_ = std::move(other.link_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { stop_and_wait(); }

bool TaskHandle::joinable() const { return thread_.joinable(); }

void TaskHandle::request_stop() {
  if (thread_.joinable()) thread_.request_stop();
}

std::stop_token TaskHandle::stop_token() const { return thread_.get_stop_token(); }

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

WaitStatus TaskHandle::wait_finished(std::stop_token token, Deadline deadline) const {
  if (!state_) return WaitStatus::Ready;
  std::unique_lock lock(state_->mutex);
  return wait_until(state_->cv, lock, std::move(token), deadline, [this] { return state_->finished; });
}

void TaskHandle::start(std::shared_ptr<TaskCore> core) {
  state_ = core;
  // A task is not kept to its starter's processor.
  const ProcessorsRestored all_processors;
  thread_ = std::jthread([core = std::move(core)](std::stop_token token) {
    {
      std::unique_lock lock(core->mutex);
      core->cv.wait(lock, [&] { return core->released; });
    }
    core->run(std::move(token));
    {
      std::lock_guard lock(core->mutex);
      core->finished = true;
    }
    core->cv.notify_all();
    // Comes after the notify, so a waiter can see the task finished while its captures are still
    // being destroyed; a join waits for that as well.
    core->drop_function();
  });
}

void TaskHandle::link_to(std::stop_token parent) {
  link_ = std::make_unique<std::stop_callback<RequestStop>>(std::move(parent),
                                                            RequestStop{thread_.get_stop_source()});
}

void TaskHandle::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->cv.notify_all();
}

std::shared_ptr<TaskCore> TaskHandle::join_core() {
  if (!thread_.joinable()) throw std::logic_error("task already joined");
  thread_.join();
  link_.reset();
  // Emptied before the rethrow, so `is_finished` answers true even after a join that throws.
  std::shared_ptr<TaskCore> core = std::move(state_);
  if (core->error) std::rethrow_exception(core->error);
  return core;
}

void TaskHandle::stop_and_wait() {
  if (thread_.joinable()) {
    thread_.request_stop();
    if (state_) release();  // a task never released would never end
    thread_.join();
  }
  link_.reset();
  state_.reset();
}

}  // namespace kelvane::task::detail
