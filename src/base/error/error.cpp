/*
 * Grows an error's message chain at the front as it travels outwards, while typed markers collect
 * in a separate list. Foreign exceptions enter the same form by being rethrown and caught by type.
 * Joining the chain gives the full text.
 */
#include "error/error.hpp"

#include <cstring>
#include <new>

#include "error/panic.hpp"

namespace kelvane {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(const Error& other) = default;
Error::Error(Error&& other) noexcept = default;
Error& Error::operator=(const Error& other) = default;
Error& Error::operator=(Error&& other) noexcept = default;
Error::~Error() = default;

Error& Error::add_marker_pointer(std::shared_ptr<const ErrorMarker> marker) {
  markers_.push_back(std::move(marker));
  return *this;
}

Error& Error::context(std::string outer) & {
  chain_.insert(chain_.begin(), std::move(outer));
  return *this;
}

Error&& Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::full_text() const {
  std::string out;
  for (const auto& m : chain_) {
    // Testing the output, not the position, means leading empty messages add no separator: "",
    // "a", "b" gives "a: b".
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

Error os_error(std::string_view what, int errnum) {
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(std::move(msg), OsErrorMarker(errnum));
}

Error current_exception_as_error() {
  try {
    // Needs an exception in flight, or this terminates the process. `Error` is matched before its
    // base std::exception, which would drop its chain and markers.
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const Panic&) {
    throw;  // an internal fault is never turned into an ordinary error
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}

}  // namespace kelvane
