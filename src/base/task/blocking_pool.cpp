#include "task/blocking_pool.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane::task {

struct BlockingPool::State {
  explicit State(Options opts) : options(opts) {}

  void work();

  const Options options;
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex`.
  std::deque<std::unique_ptr<Job>> queue;
  /// Threads waiting for work.
  std::size_t idle = 0;
  std::map<std::thread::id, std::thread> threads;
  /// Threads that ended for want of work, to be joined by the next caller.
  std::vector<std::thread> retired;
  bool shutting_down = false;
};

void BlockingPool::State::work() {
  std::unique_lock lock(mutex);
  while (true) {
    if (!queue.empty()) {
      std::unique_ptr<Job> job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();  // the task's captures die outside the lock as well
      lock.lock();
      continue;
    }
    if (shutting_down) return;  // the destructor joins this thread
    ++idle;
    const bool woken =
        cv.wait_for(lock, options.keep_alive, [this] { return !queue.empty() || shutting_down; });
    --idle;
    if (!woken) {
      // A thread cannot join itself: it leaves its handle to the next caller.
      auto self = threads.find(std::this_thread::get_id());
      retired.push_back(std::move(self->second));
      threads.erase(self);
      return;
    }
  }
}

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : state_(std::make_unique<State>(options)) {}

BlockingPool::~BlockingPool() {
  std::deque<std::unique_ptr<Job>> dropped;
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(state_->mutex);
    state_->shutting_down = true;
    dropped.swap(state_->queue);
    for (auto& [id, thread] : state_->threads) to_join.push_back(std::move(thread));
    state_->threads.clear();
    for (auto& thread : state_->retired) to_join.push_back(std::move(thread));
    state_->retired.clear();
  }
  state_->cv.notify_all();
  dropped.clear();
  for (auto& thread : to_join) thread.join();
}

BlockingPool& BlockingPool::global() {
  static BlockingPool pool;
  // A forked child has none of the parent's threads, and may have forked
  // while one of them held the pool's lock.
  static const bool fork_handled = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { global().start_afresh_in_child(); }) == 0;
  }();
  (void)fork_handled;
  return pool;
}

void BlockingPool::start_afresh_in_child() noexcept {
  // The old state is never touched again: its lock may be held, and its
  // thread handles name threads that do not exist here. It stays
  // reachable, so that a leak checker does not count it.
  static State* inherited = nullptr;
  inherited = state_.release();
  state_ = std::make_unique<State>(inherited->options);
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shutting_down) return;  // dropping the job closes its waiter's channel
    to_join.swap(state_->retired);
    state_->queue.push_back(std::move(job));
    if (state_->queue.size() > state_->idle && state_->threads.size() < state_->options.max_threads) {
      try {
        std::thread thread([state = state_.get()] { state->work(); });
        const auto id = thread.get_id();
        state_->threads.emplace(id, std::move(thread));
      } catch (...) {
        // Without any thread the job would wait for ever: give it back.
        if (state_->threads.empty()) {
          state_->queue.pop_back();
          for (auto& thread : to_join) thread.join();
          throw;
        }
      }
    }
  }
  state_->cv.notify_one();
  for (auto& thread : to_join) thread.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace kelvane::task
