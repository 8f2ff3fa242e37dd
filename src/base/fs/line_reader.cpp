/*
 * Hands out lines as views into one buffer, refilled only when no line feed is left among the
 * unread bytes. Refilling may move or reallocate the buffer, so positions are kept as offsets,
 * with begin_ <= scanned_ <= end_.
 */
#include "fs/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs/fd_io.hpp"

namespace kelvane::fs {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

LineReader::LineReader(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw errno_error(errno);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
  if (at_eof_) return false;
  if (begin_ > 0) {
    // Keep only the unread part, at the front.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    // Cannot underflow, as the scan position is at or past the start of the unread bytes.
    scanned_ -= begin_;
    begin_ = 0;
  }
  // Leaves room for a full read; doubling limits how often a long line is copied. A full 128 KiB
  // buffer grows to 256 KiB, not 192.
  if (buffer_.size() < end_ + kReadSize) buffer_.resize(std::max(buffer_.size() * 2, end_ + kReadSize));
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error(errno);
    }
    if (n == 0) {
      at_eof_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

std::optional<std::string_view> LineReader::next_line() {
  for (;;) {
    const char* start = buffer_.data() + scanned_;
    const void* found = std::memchr(start, '\n', end_ - scanned_);
    if (found != nullptr) {
      const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
      const std::string_view line(buffer_.data() + begin_, newline - begin_);
      begin_ = scanned_ = newline + 1;
      return line;
    }
    // Marks the bytes as searched before refilling, which shifts this offset along with the data.
    scanned_ = end_;
    if (!fill()) {
      if (begin_ == end_) return std::nullopt;
      const std::string_view line(buffer_.data() + begin_, end_ - begin_);
      begin_ = scanned_ = end_;
      return line;
    }
  }
}

}  // namespace kelvane::fs
