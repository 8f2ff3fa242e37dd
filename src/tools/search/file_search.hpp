#pragma once
// The lines of one file that a search pattern matches, found with memory
// bounded whatever the file's size: the file is read in blocks of whole
// lines, and a line longer than a block is matched window by window (see
// file_search.cpp). The file counts only when all of it is valid UTF-8, so
// a file is always read to its end, also after the last match it may give.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/input_file.hpp"
#include "tools/search/search_pattern.hpp"

namespace kelvane::tools {

/// One matching line: its number (from 1) and its text cut to the budget.
struct LineMatch {
  std::uint64_t line = 0;
  std::string text;
};

/// A buffer that grows without clearing what it adds.
class ScanBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  /// Makes it `size` bytes long, keeping its contents.
  void resize(std::size_t size);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

/// Searches files one after another with one reused buffer. Not shared
/// between threads.
class FileSearcher {
 public:
  /// `text_budget`: the bytes of a line kept in a match (`truncate_utf8`).
  /// `cancel`, when given, ends a search early once it is set: the file is
  /// then passed over.
  FileSearcher(const SearchPattern& pattern, std::uint64_t text_budget,
               const std::atomic<bool>* cancel = nullptr);

  /// Adds the first `room` matching lines of `file` to `out` when the whole
  /// file is valid UTF-8; returns false, adding nothing, when it is not.
  /// Throws the system error of a failed read.
  bool search(fs::InputFile& file, std::size_t room, std::vector<LineMatch>& out);

 private:
  const SearchPattern& pattern_;
  std::uint64_t text_budget_;
  std::size_t max_line_;
  std::size_t overlap_;
  const std::atomic<bool>* cancel_;
  ScanBuffer buffer_;
};

}  // namespace kelvane::tools
