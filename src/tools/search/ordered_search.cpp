#include "tools/search/ordered_search.hpp"

#include <algorithm>

#include "fs/input_file.hpp"
#include "log/best_effort.hpp"
#include "task/processor.hpp"

namespace kelvane::tools {
namespace {

// Files handed over and not yet taken into the result, and how many go to
// a thread at a time.
constexpr std::size_t kMaxInFlight = 512;
constexpr std::size_t kBatchFiles = 16;
// Text of matches held for files whose turn has not come.
constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;
constexpr unsigned kMaxThreads = 8;

std::size_t text_bytes(const std::optional<std::vector<LineMatch>>& outcome) {
  std::size_t bytes = 0;
  if (outcome) {
    for (const LineMatch& m : *outcome) bytes += m.text.size() + sizeof m;
  }
  return bytes;
}

}  // namespace

unsigned search_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads); }

OrderedFileSearch::OrderedFileSearch(const SearchPattern& pattern, std::uint64_t text_budget,
                                     std::size_t limit, unsigned threads, Opener open, std::stop_token stop)
    : pattern_(pattern), text_budget_(text_budget), limit_(limit), open_(std::move(open)) {
  give_up_ = limit_ == 0;
  if (!open_) open_ = [](const std::string& path) { return fs::InputFile::open(path); };
  if (threads == 0) inline_searcher_.emplace(pattern_, text_budget_, &give_up_);
  wanted_threads_ = threads;
  on_stop_.emplace(std::move(stop), [this] { stop_now(); });
}

void OrderedFileSearch::stop_now() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    give_up_ = true;
    queue_.clear();
  }
  progress_.notify_all();
  work_ready_.notify_all();
}

OrderedFileSearch::~OrderedFileSearch() {
  on_stop_.reset();  // waits for a stop callback running on another thread
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    give_up_ = true;
    queue_.clear();
  }
  work_ready_.notify_all();
  threads_.clear();  // joins
}

OrderedFileSearch::Outcome OrderedFileSearch::search_file(FileSearcher& searcher, const std::string& path,
                                                          std::size_t room) const {
  std::vector<LineMatch> lines;
  try {
    fs::InputFile file = open_(path);
    if (!searcher.search(file, room, lines)) return std::nullopt;
  } catch (const std::exception&) {
    log::best_effort_failed("kelvane::tools", "search file");
    return std::nullopt;  // unreadable files are passed over without a word
  }
  return lines;
}

bool OrderedFileSearch::add_inline(std::string path) {
  std::size_t index = 0;
  std::size_t room = 0;
  {
    std::lock_guard lock(mutex_);
    if (match_count_ >= limit_ || stopped_) return false;
    index = added_++;
    room = limit_ - match_count_;
  }
  // Searched without the lock, so that a stop can get through to it.
  Outcome outcome = search_file(*inline_searcher_, path, room);
  std::lock_guard lock(mutex_);
  done_[index] = Finished{std::move(path), std::move(outcome)};
  merge_ready();
  return match_count_ < limit_ && !stopped_;
}

bool OrderedFileSearch::add(std::string_view path) {
  if (inline_searcher_) return add_inline(std::string(path));
  if (give_up_.load(std::memory_order_relaxed)) return false;
  gathering_.emplace_back(path);
  return gathering_.size() < kBatchFiles || flush();
}

bool OrderedFileSearch::flush() {
  if (gathering_.empty()) return true;
  {
    std::unique_lock lock(mutex_);
    progress_.wait(lock,
                   [&] { return match_count_ >= limit_ || stopped_ || added_ - next_turn_ < kMaxInFlight; });
    if (match_count_ >= limit_ || stopped_) return false;
    Batch batch{added_, std::move(gathering_)};
    added_ += batch.paths.size();
    queue_.push_back(std::move(batch));
  }
  gathering_.clear();
  // Threads start as the work grows, so a search of a few files starts none.
  if (threads_.size() < wanted_threads_) {
    // Search threads use the whole machine, whatever the caller is kept to.
    const task::ProcessorsRestored all_processors;
    threads_.emplace_back([this] { work(); });
  }
  work_ready_.notify_one();
  return true;
}

void OrderedFileSearch::work() {
  FileSearcher searcher(pattern_, text_budget_, &give_up_);
  std::vector<Finished> finished;
  for (;;) {
    Batch batch;
    std::size_t room = 0;
    {
      std::unique_lock lock(mutex_);
      // Past the memory budget only the files whose turn it is may start:
      // their finishing lets the held matches go into the result.
      work_ready_.wait(lock, [&] {
        return stopping_ ||
               (!queue_.empty() && (held_bytes_ <= kMaxHeldBytes || queue_.front().first == next_turn_));
      });
      if (stopping_) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
      room = limit_ - match_count_;
    }
    finished.clear();
    for (std::string& path : batch.paths) {
      Outcome outcome = search_file(searcher, path, room);
      finished.push_back(Finished{std::move(path), std::move(outcome)});
    }
    bool was_over_budget = false;
    {
      std::lock_guard lock(mutex_);
      was_over_budget = held_bytes_ > kMaxHeldBytes;
      for (std::size_t i = 0; i < finished.size(); ++i) {
        held_bytes_ += text_bytes(finished[i].outcome);
        done_[batch.first + i] = std::move(finished[i]);
      }
      merge_ready();
    }
    progress_.notify_all();
    if (was_over_budget) work_ready_.notify_all();
  }
}

void OrderedFileSearch::merge_ready() {
  for (auto it = done_.find(next_turn_); it != done_.end(); it = done_.find(next_turn_)) {
    Finished finished = std::move(it->second);
    done_.erase(it);
    ++next_turn_;
    held_bytes_ -= std::min(held_bytes_, text_bytes(finished.outcome));
    if (!finished.outcome || finished.outcome->empty() || match_count_ >= limit_) continue;
    std::vector<LineMatch>& lines = *finished.outcome;
    lines.resize(std::min(lines.size(), limit_ - match_count_));
    match_count_ += lines.size();
    result_.push_back(FileMatches{std::move(finished.path), std::move(lines)});
  }
  if (match_count_ >= limit_) {
    // Nothing queued or under way can add to the result any more.
    queue_.clear();
    give_up_ = true;
  }
}

std::vector<FileMatches> OrderedFileSearch::finish() {
  if (!inline_searcher_ && threads_.empty()) {
    // Fewer files than one batch: not worth a thread.
    inline_searcher_.emplace(pattern_, text_budget_, &give_up_);
    for (std::string& path : gathering_) {
      if (!add_inline(std::move(path))) break;
    }
    gathering_.clear();
  }
  if (!inline_searcher_) flush();
  {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return next_turn_ == added_ || match_count_ >= limit_ || stopped_; });
    stopping_ = true;
    give_up_ = true;
    queue_.clear();
  }
  work_ready_.notify_all();
  threads_.clear();
  std::lock_guard lock(mutex_);
  return std::move(result_);
}

}  // namespace kelvane::tools
