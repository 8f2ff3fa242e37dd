#pragma once
// A doctor report kept in memory, and one whose writes fail.

#include <string>
#include <string_view>

#include "doctor/findings.hpp"
#include "error/error.hpp"

namespace kelvane::doctor::testing {

struct StringWriter final : Writer {
  void write(std::string_view text) override { text_.append(text); }
  std::string text_;
};

struct FailingWriter final : Writer {
  void write(std::string_view) override { throw Error("disk full"); }
};

}  // namespace kelvane::doctor::testing
