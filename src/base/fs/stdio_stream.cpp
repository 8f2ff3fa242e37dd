/*
 * Pushes text out through a C stream and ties the stream's lock to an object's lifetime.
 */
#include "fs/stdio_stream.hpp"

namespace kelvane::fs {

bool write_and_flush(std::FILE* stream, std::string_view text) {
  // Empty text skips fwrite but still flushes what was buffered before.
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    std::clearerr(stream);
    return false;
  }
  if (std::fflush(stream) != 0) {
    std::clearerr(stream);
    return false;
  }
  return true;
}

StreamLock::StreamLock(std::FILE* stream) : stream_(stream) { ::flockfile(stream_); }

StreamLock::~StreamLock() { ::funlockfile(stream_); }

}  // namespace kelvane::fs
