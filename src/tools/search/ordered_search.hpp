#pragma once
// The file part of "search" on several threads: the walk hands the files
// over one by one in its order, threads search them at the same time, and
// the matches are kept in the walk's order and cut at the limit, so the
// result is the one that searching one file after another gives: each file
// adds its matching lines in line order until the list holds the limit.
//
// Memory stays bounded: at most a window of files is in flight, and once
// the matches held for files whose turn has not come pass a budget, only
// the file whose turn it is may be started.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/search/file_search.hpp"
#include "tools/search/search_pattern.hpp"

namespace kelvane::tools {

/// The matching lines of one file.
struct FileMatches {
  std::string path;
  std::vector<LineMatch> lines;
};

class OrderedFileSearch {
 public:
  /// Opens a file handed over by its path; called on the search threads at
  /// once.
  using Opener = std::function<fs::InputFile(const std::string& path)>;

  /// `threads` 0 searches each file on the calling thread as it is added;
  /// otherwise up to that many threads start as files come. Without an
  /// `open`, files are opened by path, links followed. A stop requested
  /// ends the searches under way and makes `add` refuse more and `finish`
  /// return at once with what was found.
  OrderedFileSearch(const SearchPattern& pattern, std::uint64_t text_budget, std::size_t limit,
                    unsigned threads, Opener open = {}, std::stop_token stop = {});
  /// Stops the threads, dropping what is still queued.
  ~OrderedFileSearch();
  OrderedFileSearch(const OrderedFileSearch&) = delete;
  OrderedFileSearch& operator=(const OrderedFileSearch&) = delete;

  /// Hands over the next file of the walk. False once the matches reached
  /// the limit (nothing later can add to them, and the walk may stop) or the
  /// search was stopped.
  bool add(std::string_view path);

  /// Waits for the files handed over and returns their matches, in order,
  /// at most the limit in all.
  std::vector<FileMatches> finish();

 private:
  // Files handed to a thread together, numbered from `first` on: one lock
  // and one wake-up for many small files.
  struct Batch {
    std::size_t first = 0;
    std::vector<std::string> paths;
  };
  // Matches of one file; nothing when it is passed over.
  using Outcome = std::optional<std::vector<LineMatch>>;
  struct Finished {
    std::string path;
    Outcome outcome;
  };

  Outcome search_file(FileSearcher& searcher, const std::string& path, std::size_t room) const;
  bool add_inline(std::string path);
  // Called when a stop is requested: ends everything under way.
  void stop_now();
  void work();
  // Queues the files gathered by `add`; false once the limit is reached.
  bool flush();
  // With the lock held: takes finished files in order into the result.
  void merge_ready();

  const SearchPattern& pattern_;
  std::uint64_t text_budget_;
  std::size_t limit_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable progress_;
  std::deque<Batch> queue_;               // guarded by mutex_
  std::map<std::size_t, Finished> done_;  // guarded by mutex_: finished, turn not come
  std::size_t held_bytes_ = 0;            // guarded by mutex_: text held in done_
  std::size_t added_ = 0;                 // guarded by mutex_
  std::size_t next_turn_ = 0;             // guarded by mutex_
  std::size_t match_count_ = 0;           // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
  bool stopped_ = false;                  // guarded by mutex_: a stop was requested
  // Set once nothing more can reach the result: searches under way end.
  std::atomic<bool> give_up_{false};
  std::vector<FileMatches> result_;  // guarded by mutex_

  Opener open_;
  std::vector<std::string> gathering_;  // the caller's: files not yet queued
  std::optional<FileSearcher> inline_searcher_;
  unsigned wanted_threads_ = 0;
  std::vector<std::jthread> threads_;
  // Last: registered once everything it touches is there, gone first.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

/// How many threads a search uses.
unsigned search_threads();

}  // namespace kelvane::tools
