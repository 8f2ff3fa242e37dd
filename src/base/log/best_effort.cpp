#include "log/best_effort.hpp"

#include <exception>
#include <string>

#include "error/error.hpp"
#include "log/log.hpp"

namespace kelvane::log {

namespace {

// The cause of the exception in flight, in the words the program shows.
std::string best_effort_cause() {
  try {
    throw;
  } catch (const Error& e) {
    return e.full_text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

void best_effort_failed(std::string_view target, std::string_view what) noexcept {
  try {
    if (!enabled(target, Level::Debug)) return;
    KLOG_EVENT(Level::Debug, target, "best-effort step failed", {"step", what},
               {"error", best_effort_cause()});
  } catch (...) {
    // Logging is itself best effort.
  }
}

}  // namespace kelvane::log
