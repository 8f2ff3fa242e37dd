#include "tools/search/file_search.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "text/unicode.hpp"
#include "tools/tool_result.hpp"

namespace kelvane::tools {
namespace {

// Bytes asked of each read, and the smallest buffer.
constexpr std::size_t kReadPiece = 256 * 1024;
// Lines up to this long are held whole (more when a match's text budget
// needs more).
constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
// A buffer grown past this for one file is given back after it.
constexpr std::size_t kKeptBufferBytes = 2 * 1024 * 1024;
// Required texts are looked for in lower-cased slices of this size.
constexpr std::size_t kLoweredSlice = 256 * 1024;
// How far consecutive windows of a longer line overlap: a match or required
// text up to this long always lies whole inside one window.
constexpr std::size_t kWindowOverlap = 64 * 1024;

std::size_t count_lines(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// The search of one file. Positions are offsets into the buffer; a file's
// bytes [begin_, end_) are those read and not yet consumed.
class FileScan {
 public:
  FileScan(const SearchPattern& pattern, std::uint64_t text_budget, std::size_t max_line, std::size_t overlap,
           const std::atomic<bool>* cancel, ScanBuffer& buffer, fs::InputFile& file, std::size_t room,
           std::vector<LineMatch>& hits)
      : pattern_(pattern),
        text_budget_(text_budget),
        max_line_(max_line),
        overlap_(overlap),
        cancel_(cancel),
        buf_(buffer),
        file_(file),
        room_(room),
        hits_(hits) {}

  bool run() {
    // A file that fits is read whole in one block; larger ones in blocks of
    // about the smallest size.
    const std::uint64_t size = file_.size_at_open();
    const std::size_t want = size < max_line_ ? std::max<std::size_t>(size + 1, kReadPiece) : kReadPiece * 4;
    if (buf_.size() < want) buf_.resize(want);
    bool processed_any = false;
    for (;;) {
      if (end_ == buf_.size()) {
        if (!make_room(processed_any)) return false;
        continue;
      }
      if (!read_more()) break;
      // A file read up to its size is taken as read whole: the read that
      // would say so costs as much as the rest of a small file's search.
      if (file_offset_ + end_ == size && size > 0) break;
    }
    if (cancelled()) return false;
    return process_block(view(begin_, end_), !processed_any);
  }

 private:
  std::string_view view(std::size_t from, std::size_t to) { return {buf_.data() + from, to - from}; }
  bool cancelled() const { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }

  // Appends what the file gives next; false at its end (or when cancelled).
  bool read_more() {
    if (cancelled()) return false;
    const std::size_t n = file_.read(buf_.data() + end_, buf_.size() - end_);
    end_ += n;
    return n > 0;
  }
  bool matching() const { return hits_.size() < room_; }

  void add_match(std::uint64_t line, std::string_view text) {
    hits_.push_back(LineMatch{line, truncate_utf8(text, text_budget_).text});
  }

  // Moves the unconsumed bytes to the front.
  void compact(std::size_t keep_from) {
    std::memmove(buf_.data(), buf_.data() + keep_from, end_ - keep_from);
    file_offset_ += keep_from;
    begin_ -= std::min(begin_, keep_from);
    end_ -= keep_from;
  }

  // The buffer is full: searches its whole lines, or a line too long to
  // hold, and frees the space they took.
  bool make_room(bool& processed_any) {
    const void* last_newline = ::memrchr(buf_.data() + begin_, '\n', end_ - begin_);
    if (last_newline != nullptr) {
      const std::size_t block_end =
          static_cast<std::size_t>(static_cast<const char*>(last_newline) - buf_.data()) + 1;
      if (!process_block(view(begin_, block_end), false)) return false;
      processed_any = true;
      begin_ = block_end;
    } else if (end_ - begin_ >= max_line_) {
      processed_any = true;
      return process_long_line();
    }
    compact(begin_);
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_line_ + kReadPiece));
    return true;
  }

  // A block of whole lines (the last may lack its "\n" at the end of the
  // file). False when it is not valid UTF-8.
  bool process_block(std::string_view block, bool whole_file) {
    // No bytes are no line: an empty file, or nothing after the last line
    // feed, holds nothing that even "^$" could match.
    if (block.empty()) return true;
    std::size_t candidate = matching() ? pattern_.next_candidate(block, 0) : std::string_view::npos;
    // Nothing can match in the whole file: whether it is text no longer
    // matters.
    if (whole_file && candidate == std::string_view::npos) return true;
    if (!text::is_valid_utf8(block)) return false;
    std::size_t counted = 0;
    std::size_t pos = 0;
    while (candidate != std::string_view::npos && matching()) {
      const void* before = ::memrchr(block.data() + pos, '\n', candidate - pos);
      const std::size_t line_start =
          before == nullptr ? pos
                            : static_cast<std::size_t>(static_cast<const char*>(before) - block.data()) + 1;
      const std::size_t newline = std::min(block.find('\n', candidate), block.size());
      line_base_ += count_lines(block.substr(counted, line_start - counted));
      counted = line_start;
      std::string_view line = block.substr(line_start, newline - line_start);
      if (newline < block.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (pattern_.matches_line(line)) add_match(line_base_ + 1, line);
      pos = newline + 1;
      candidate = pos < block.size() ? pattern_.next_candidate(block, pos) : std::string_view::npos;
    }
    line_base_ += count_lines(block.substr(counted));
    return true;
  }

  // Notes which required texts `window` holds, compared without regard to
  // ASCII case, a slice at a time (slices overlapping by the longest text).
  void note_required_texts(std::string_view window) {
    const auto& texts = pattern_.required_texts();
    if (texts.empty()) return;
    const std::size_t overlap = pattern_.longest_required_text();
    for (std::size_t at = 0; at < window.size();) {
      const std::string_view slice = window.substr(at, kLoweredSlice + overlap);
      lowered_.assign(slice.begin(), slice.end());
      for (char& c : lowered_) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!found_[i] && lowered_.find(texts[i]) != std::string::npos) found_[i] = true;
      }
      if (slice.size() < kLoweredSlice + overlap) break;
      at += kLoweredSlice;
    }
  }

  // The line at begin_ is at least max_line_ bytes long and its end is not
  // in the buffer. Reads on to its end, matching it in overlapping windows
  // of max_line_ bytes and checking that it is valid UTF-8, then consumes
  // it. False when it is not valid UTF-8.
  bool process_long_line() {
    // Room for a whole window beside the one being read into.
    if (buf_.size() < max_line_ + kReadPiece) buf_.resize(max_line_ + kReadPiece);
    const std::uint64_t number = line_base_ + 1;
    const std::uint64_t line_offset = file_offset_ + begin_;
    std::string head(buf_.data() + begin_, std::min<std::size_t>(end_ - begin_, text_budget_ + 1));
    text::Utf8Validator validator;
    const bool looking = matching();
    bool matched = false;
    found_.assign(pattern_.required_texts().size(), false);
    std::size_t checked = begin_;  // validated up to here
    std::size_t window = begin_;   // where the next window starts
    bool window_at_line_start = true;
    std::size_t content_end = 0;
    bool ended_by_newline = false;
    for (;;) {
      const void* newline = ::memchr(buf_.data() + checked, '\n', end_ - checked);
      const bool line_ends = newline != nullptr || at_eof_;
      const std::size_t line_end =
          newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - buf_.data())
                             : end_;
      if (!validator.push(view(checked, line_end))) return false;
      checked = line_end;
      if (looking && !matched) {
        const std::size_t context_start = window_at_line_start ? window : window - 1;
        if (line_ends) {
          content_end = line_end;
          if (newline != nullptr && content_end > window && buf_.data()[content_end - 1] == '\r')
            --content_end;
          matched = pattern_.matches_in_window(view(context_start, content_end), window - context_start,
                                               content_end - context_start);
          note_required_texts(view(window, content_end));
        } else if (line_end - window >= max_line_) {
          // A window ending on a character boundary, with one byte after it
          // to tell where words end.
          std::size_t window_end = line_end - 1;
          while (window_end > window + 1 && text::is_utf8_continuation(buf_.data()[window_end])) --window_end;
          matched = pattern_.matches_in_window(view(context_start, window_end + 1), window - context_start,
                                               window_end - context_start);
          note_required_texts(view(window, window_end));
          std::size_t next = window_end - std::min(overlap_, window_end - window - 1);
          while (next > window + 1 && text::is_utf8_continuation(buf_.data()[next])) --next;
          window = next;
          window_at_line_start = false;
        }
      }
      if (line_ends) {
        ended_by_newline = newline != nullptr;
        if (!ended_by_newline) content_end = line_end;
        break;
      }
      // Keep the window (and the byte before it) or, once matching is over,
      // nothing of this line.
      const std::size_t keep = looking && !matched ? (window_at_line_start ? window : window - 1) : checked;
      const std::size_t shift = keep;
      compact(keep);
      checked -= shift;
      window -= std::min(window, shift);
      if (!read_more()) {
        if (cancelled()) return false;
        at_eof_ = true;
      }
    }
    if (!validator.finish()) return false;
    if (looking && !matched) matched = !proven_absent() && matches_whole_line(line_offset, content_end);
    if (matched) add_match(number, head);
    begin_ = ended_by_newline ? checked + 1 : checked;
    if (ended_by_newline) ++line_base_;
    return true;
  }

  // The windows found no match. True when that settles it: a plain text
  // (or a required text) no longer than the overlap would have been seen.
  bool proven_absent() const {
    if (pattern_.is_literal()) return pattern_.literal_text().size() <= overlap_;
    if (pattern_.required_texts().empty()) return false;
    std::vector<int> found;
    for (std::size_t i = 0; i < found_.size(); ++i) {
      if (found_[i]) found.push_back(static_cast<int>(i));
    }
    return !pattern_.line_may_match(found);
  }

  // The rare case the windows cannot settle: the whole line, read again.
  bool matches_whole_line(std::uint64_t line_offset, std::size_t content_end) {
    const std::uint64_t length = file_offset_ + content_end - line_offset;
    std::string line(length, '\0');
    for (std::size_t got = 0; got < line.size();) {
      const std::size_t n = file_.read_at(line.data() + got, line.size() - got, line_offset + got);
      if (n == 0) return false;  // the file shrank under us
      got += n;
    }
    return pattern_.matches_line(line);
  }

  const SearchPattern& pattern_;
  std::uint64_t text_budget_;
  std::size_t max_line_;
  std::size_t overlap_;
  const std::atomic<bool>* cancel_;
  ScanBuffer& buf_;
  fs::InputFile& file_;
  std::size_t room_;
  std::vector<LineMatch>& hits_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t file_offset_ = 0;  // of buf_[0]
  std::uint64_t line_base_ = 0;    // lines before begin_
  bool at_eof_ = false;
  std::vector<bool> found_;
  std::string lowered_;
};

}  // namespace

void ScanBuffer::resize(std::size_t size) {
  if (size == size_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(size);
  // memcpy from a null source is undefined even for zero bytes.
  if (data_) std::memcpy(grown.get(), data_.get(), std::min(size, size_));
  data_ = std::move(grown);
  size_ = size;
}

FileSearcher::FileSearcher(const SearchPattern& pattern, std::uint64_t text_budget,
                           const std::atomic<bool>* cancel)
    : pattern_(pattern),
      text_budget_(text_budget),
      overlap_(std::max(kWindowOverlap, pattern.longest_required_text())),
      cancel_(cancel) {
  const std::uint64_t needed = std::max<std::uint64_t>(text_budget + 64, 4 * overlap_);
  max_line_ = static_cast<std::size_t>(std::max<std::uint64_t>(kMaxLineBytes, needed));
}

bool FileSearcher::search(fs::InputFile& file, std::size_t room, std::vector<LineMatch>& out) {
  std::vector<LineMatch> hits;
  const bool text =
      FileScan(pattern_, text_budget_, max_line_, overlap_, cancel_, buffer_, file, room, hits).run();
  if (buffer_.size() > kKeptBufferBytes) buffer_ = ScanBuffer();
  if (!text) return false;
  for (LineMatch& hit : hits) out.push_back(std::move(hit));
  return true;
}

}  // namespace kelvane::tools
