#include "http_server/constant_time.hpp"

#include <cstddef>

namespace kelvane::http_server {

bool constant_time_equal(std::string_view presented, std::string_view expected) {
  // Every byte of `expected` is visited whatever `presented` holds; a
  // shorter `presented` is read as zeros past its end without a branch on
  // its bytes, and the length difference is folded into the result.
  volatile unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  const std::size_t n = presented.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char p = i < n ? static_cast<unsigned char>(presented[i]) : 0;
    diff = diff | static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

}  // namespace kelvane::http_server
