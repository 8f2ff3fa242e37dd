#pragma once
// The message of a failed record read, without the " at line L column C"
// position the text reader appends, or "<no error>" when `read` succeeds.

#include <regex>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace kelvane::protocol::test_support {

template <class F>
std::string read_message(F&& read, std::string_view text) {
  try {
    read(text);
  } catch (const Error& e) {
    static const std::regex kPosition(" at line [0-9]+ column [0-9]+$");
    return std::regex_replace(e.full_text(), kPosition, "");
  }
  return "<no error>";
}

}  // namespace kelvane::protocol::test_support
