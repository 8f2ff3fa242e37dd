#pragma once
// A pipe whose write end a test types into, standing in for a terminal's
// input; both ends are closed with the object.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string_view>

namespace kelvane::testing {

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    close_writer();
    if (!reader_closed_) close_reader();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int reader() const { return fds_[0]; }
  void write(std::string_view text) const {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  /// The end of input for the reader.
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  /// Leaves `reader()` the number of a closed descriptor.
  void close_reader() {
    ::close(fds_[0]);
    reader_closed_ = true;
  }

 private:
  int fds_[2] = {-1, -1};
  bool reader_closed_ = false;
};

}  // namespace kelvane::testing
