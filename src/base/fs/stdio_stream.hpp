#pragma once
// Writing to the C streams standard output and standard error. Command
// results and log lines share standard output through the same stream, so
// each write is flushed at once and keeps its place among the others; a
// report that must not be interleaved holds the stream's lock throughout.

#include <cstdio>
#include <string_view>

namespace kelvane::fs {

/// Writes all of `text` to `stream` and flushes it; false when either
/// failed (errno tells why). The stream's error flag is cleared again, so
/// that a later write is tried afresh.
[[nodiscard]] bool write_and_flush(std::FILE* stream, std::string_view text);

/// Holds a stream's lock while it lives: writes of other threads to the
/// same stream wait until it is released, while this thread's go through.
class StreamLock {
 public:
  explicit StreamLock(std::FILE* stream);
  ~StreamLock();
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  std::FILE* stream_;
};

}  // namespace kelvane::fs
