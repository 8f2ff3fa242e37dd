#include "task/blocking_pool.hpp"

#include <pthread.h>

#include <atomic>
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
  /// Called with the lock held and the queue empty: looks for a task
  /// without sleeping for `options.stay_awake`, and returns with the lock
  /// held again (the caller then takes the task, or sleeps).
  void stay_awake(std::unique_lock<std::mutex>& lock);

  const Options options;
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex`.
  std::deque<std::unique_ptr<Job>> queue;
  /// Threads waiting for work, the awake one included.
  std::size_t idle = 0;
  /// A thread is looking for work without sleeping (at most one is).
  bool awake_idle = false;
  /// Read by the awake thread without the lock: tasks queued, and whether
  /// the pool is going.
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> stopping{false};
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
      queued.store(queue.size(), std::memory_order_relaxed);
      lock.unlock();
      job->run();
      job.reset();  // the task's captures die outside the lock as well
      lock.lock();
      if (queue.empty() && !shutting_down && !awake_idle && options.stay_awake.count() > 0) stay_awake(lock);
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

void BlockingPool::State::stay_awake(std::unique_lock<std::mutex>& lock) {
  awake_idle = true;
  ++idle;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + options.stay_awake;
  while (queued.load(std::memory_order_acquire) == 0 && !stopping.load(std::memory_order_acquire) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  lock.lock();
  --idle;
  awake_idle = false;
}

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : state_(std::make_unique<State>(options)) {}

BlockingPool::~BlockingPool() {
  std::deque<std::unique_ptr<Job>> dropped;
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(state_->mutex);
    state_->shutting_down = true;
    state_->stopping.store(true, std::memory_order_release);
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
  bool wake = true;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shutting_down) return;  // dropping the job closes its waiter's channel
    to_join.swap(state_->retired);
    state_->queue.push_back(std::move(job));
    state_->queued.store(state_->queue.size(), std::memory_order_release);
    // The awake thread takes a lone task without being woken.
    wake = !(state_->awake_idle && state_->queue.size() == 1);
    if (state_->queue.size() > state_->idle && state_->threads.size() < state_->options.max_threads) {
      try {
        std::thread thread([state = state_.get()] { state->work(); });
        const auto id = thread.get_id();
        state_->threads.emplace(id, std::move(thread));
      } catch (...) {
        // Without any thread the job would wait for ever: give it back.
        if (state_->threads.empty()) {
          state_->queue.pop_back();
          state_->queued.store(state_->queue.size(), std::memory_order_release);
          for (auto& thread : to_join) thread.join();
          throw;
        }
      }
    }
  }
  if (wake) state_->cv.notify_one();
  for (auto& thread : to_join) thread.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

}  // namespace kelvane::task
