#pragma once
// The owner of one open file descriptor: closes it when destroyed. Move-only.

#include <utility>

namespace kelvane::fs {

class UniqueFd {
 public:
  UniqueFd() = default;
  /// Takes over `fd` (-1: owns nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  /// Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor held (its error ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;
  /// Closes the descriptor now and returns 0, or the errno of close(2): a
  /// deferred write error shows there. An interrupted close counts as done,
  /// since the descriptor is gone either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace kelvane::fs
