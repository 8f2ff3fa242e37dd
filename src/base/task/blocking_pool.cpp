#include "task/blocking_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "task/look.hpp"
#include "task/processor.hpp"
#include "task/processor_set.hpp"

namespace kelvane::task {

namespace {

// How long a thread woken for a task said to be coming looks for it: the
// rest of a streamed reply and the call's recording take a few dozen
// microseconds to a few hundred.
constexpr std::chrono::microseconds kLookForExpectedWork{300};

}  // namespace

struct BlockingPool::State {
  explicit State(Options opts) : options(opts) {}

  /// A pool thread, as the threads handing tasks over see it while it is
  /// idle.
  struct Worker {
    pid_t tid = 0;
    /// The processors it started with.
    cpu_set_t wide{};
    /// The one processor it has been brought to for a kept thread's task
    /// (`task::KeptToProcessor`), until it goes back to `wide`.
    std::optional<int> brought;
  };

  /// A pool thread's life. `creator`: the keep of the thread that started
  /// it, whose one processor it inherited.
  void work(std::optional<detail::Keep> creator);
  /// Runs a task taken from the queue, on the processor of the kept thread
  /// that handed it over if this thread was brought there.
  void run(Worker& self, Job& job);
  /// Starts one more thread; the caller holds `mutex`.
  void start_thread();

  const Options options;
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex`.
  std::deque<std::unique_ptr<Job>> queue;
  /// Threads waiting for work.
  std::size_t idle = 0;
  /// The idle threads, which a kept thread's task brings to its processor.
  std::vector<Worker*> idle_workers;
  /// Threads looking for a task said to be coming (`expect_work`), and
  /// whether one is still to start looking.
  std::size_t looking = 0;
  bool expected = false;
  // Mirrors of the queue's length and of `shutting_down`, for a looking
  // thread's glances without the lock.
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> closing{false};
  std::map<std::thread::id, std::thread> threads;
  /// Threads that ended for want of work, to be joined by the next caller.
  std::vector<std::thread> retired;
  bool shutting_down = false;
};

void BlockingPool::State::run(Worker& self, Job& job) {
  const bool here = self.brought && job.processor == *self.brought;
  if (self.brought && !here) {
    // Brought for another task, or to another processor: back to all of
    // them for this one.
    if (detail::set_this_thread_processors(self.wide)) self.brought.reset();
  }
  if (!here) {
    job.run();
    return;
  }
  const detail::KeptForTask keep({job.processor, self.wide});
  job.run();
  // A thread or child the task started may have let the scheduler move it.
  self.brought = kept_processor();
}

void BlockingPool::State::work(std::optional<detail::Keep> creator) {
  Worker self;
  self.tid = ::gettid();
  // A thread started by a kept thread is where the task it was started for
  // belongs: on that thread's processor.
  if (creator) {
    self.wide = creator->wide;
    self.brought = creator->processor;
  } else if (const std::optional<cpu_set_t> own = detail::this_thread_processors()) {
    self.wide = *own;
  }
  std::unique_lock lock(mutex);
  while (true) {
    if (!queue.empty()) {
      std::unique_ptr<Job> job = std::move(queue.front());
      queue.pop_front();
      queued.store(queue.size(), std::memory_order_relaxed);
      expected = false;  // this is the task it was woken for, or came before it
      lock.unlock();
      run(self, *job);
      job.reset();  // the task's captures die outside the lock as well
      lock.lock();
      continue;
    }
    if (shutting_down) return;  // the destructor joins this thread
    if (expected) {
      expected = false;
      ++looking;
      lock.unlock();
      {
        Look look(kLookForExpectedWork);
        while (queued.load(std::memory_order_relaxed) == 0 && !closing.load(std::memory_order_relaxed) &&
               look.again()) {
        }
      }
      lock.lock();
      --looking;
      continue;
    }
    ++idle;
    idle_workers.push_back(&self);
    const bool woken =
        cv.wait_for(lock, options.keep_alive, [this] { return !queue.empty() || shutting_down || expected; });
    --idle;
    std::erase(idle_workers, &self);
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
    state_->closing.store(true, std::memory_order_relaxed);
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

void BlockingPool::State::start_thread() {
  std::thread thread([this, creator = detail::this_thread_keep()] { work(creator); });
  const auto id = thread.get_id();
  threads.emplace(id, std::move(thread));
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  std::vector<std::thread> to_join;
  bool wake = true;
  const std::optional<int> processor = kept_processor();
  job->processor = processor.value_or(-1);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shutting_down) return;  // dropping the job closes its waiter's channel
    to_join.swap(state_->retired);
    if (processor) {
      // Whichever idle thread wakes for it wakes on this processor, where
      // the thread that waits for it runs: no other processor is woken.
      for (State::Worker* worker : state_->idle_workers) {
        if (worker->brought != processor && detail::bring_thread_to(worker->tid, *processor)) {
          worker->brought = processor;
        }
      }
    }
    state_->queue.push_back(std::move(job));
    state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
    // Awake for it besides the idle: the looking threads, and a first one
    // started for a task said to be coming that has not looked yet (a
    // woken idle thread still counts as idle until it looks).
    const std::size_t awake = state_->looking + (state_->expected && state_->idle == 0 ? 1 : 0);
    if (state_->queue.size() > state_->idle + awake && state_->threads.size() < state_->options.max_threads) {
      try {
        state_->start_thread();
      } catch (...) {
        // Without any thread the job would wait for ever: give it back.
        if (state_->threads.empty()) {
          state_->queue.pop_back();
          state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
          for (auto& thread : to_join) thread.join();
          throw;
        }
      }
    }
    // A looking thread finds the job at its next glance, or under the lock
    // when its look ends first.
    wake = state_->queue.size() > awake;
  }
  if (wake) state_->cv.notify_one();
  for (auto& thread : to_join) thread.join();
}

void BlockingPool::expect_work() {
  // A kept thread's task runs on its processor, where it wakes nobody
  // else: a thread looking for it elsewhere would only take a processor.
  if (kept_processor()) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shutting_down || state_->expected || state_->looking > 0 || !state_->queue.empty() ||
        !looks_on()) {
      return;
    }
    if (state_->idle == 0) {
      // A running thread may be about to take it: only a pool without any
      // starts one here.
      if (!state_->threads.empty()) return;
      try {
        state_->start_thread();
      } catch (...) {
        return;  // the task starts a thread of its own when it comes
      }
    }
    state_->expected = true;
  }
  state_->cv.notify_one();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle_workers.size();
}

}  // namespace kelvane::task
