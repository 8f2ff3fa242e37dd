#pragma once
// Internal faults: a broken invariant that no caller can handle. A `Panic`
// is deliberately not an `Error` nor a std::exception, so no error report
// or context helper turns it into an ordinary failure; it ends the process
// through the fault handler installed at start-up, which records its
// message and source location in the crash marker. Inside a spawned task it
// ends only that task, like any other exception.

#include <source_location>
#include <string>
#include <utility>

namespace kelvane {

class Panic {
 public:
  Panic(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}

  const std::string& message() const { return message_; }
  const std::source_location& location() const { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

/// Raises a `Panic` with the caller's source location.
[[noreturn]] inline void panic(std::string message,
                               std::source_location where = std::source_location::current()) {
  throw Panic(std::move(message), where);
}

}  // namespace kelvane
