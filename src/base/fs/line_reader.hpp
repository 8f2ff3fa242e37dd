#pragma once
// Reading a text file line by line through one growing buffer, for logs that
// may be large: memory holds the longest line, not the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::fs {

class LineReader {
 public:
  /// Opens `path` for reading. Throws the system error (an `Error` with
  /// `OsErrorMarker`; callers add "open {path}").
  explicit LineReader(const std::filesystem::path& path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// The next line without its line feed (a carriage return before it is
  /// kept), or nothing at the end of the file. The last line needs no line
  /// feed; a file ending in one has no empty line after it. The view stays
  /// valid until the next call. Throws the system error of a failed read.
  std::optional<std::string_view> next_line();

 private:
  /// Reads more bytes behind the unread ones; false at the end of the file.
  bool fill();

  int fd_ = -1;
  std::string buffer_;
  /// The unread bytes are buffer_[begin_, end_).
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  /// Where the search for the next line feed goes on, so a long line is
  /// scanned once however many reads it takes.
  std::size_t scanned_ = 0;
  bool at_eof_ = false;
};

}  // namespace kelvane::fs
