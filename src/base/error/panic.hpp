#pragma once
// Internal faults: a broken invariant that no caller can handle. A `Panic`
// is deliberately not an `Error` nor a std::exception, so no error report
// or context helper turns it into an ordinary failure; it ends the process
// through the fault handler installed at start-up, which records its
// message and source location in the crash marker. Inside a spawned task it
// ends only that task, like any other exception.

#include <cstdint>
#include <source_location>
#include <string>
#include <utility>

namespace kelvane {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
/// libstdc++ 12 offers std::source_location only to compilers with
/// `__builtin_source_location`, which clang 14 (the fuzz build's compiler)
/// lacks; the older builtins give the same file and line.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

class Panic {
 public:
  Panic(std::string message, SourceLocation where) : message_(std::move(message)), where_(where) {}

  const std::string& message() const { return message_; }
  const SourceLocation& location() const { return where_; }

 private:
  std::string message_;
  SourceLocation where_;
};

/// Raises a `Panic` with the caller's source location.
[[noreturn]] inline void panic(std::string message, SourceLocation where = SourceLocation::current()) {
  throw Panic(std::move(message), where);
}

}  // namespace kelvane
