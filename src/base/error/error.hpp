#pragma once
// The one error type of the program: a chain of short context messages,
// outermost first ("resolve config", "read /x/config.toml", "expected ..."),
// and typed markers that callers can look for anywhere in the chain.
// Only the top level prints an error, once.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvane {

/// Base of every typed marker carried by an `Error`. Markers are plain
/// records (an HTTP status, a missing setting, a friendly message).
struct ErrorMarker {
  virtual ~ErrorMarker() = default;
};

/// An error whose text is complete user guidance, printed alone.
struct FriendlyMessageError : ErrorMarker {
  explicit FriendlyMessageError(std::string text) : message(std::move(text)) {}
  std::string message;
};

/// A non-success HTTP answer: its status and its body (as the error shows
/// it). Decisions that depend on what the server answered (an
/// authentication failure, a retry) read this, never the error's text.
struct HttpStatusError : ErrorMarker {
  HttpStatusError(int code, std::string text) : status(code), body(std::move(text)) {}
  int status;
  std::string body;
};

/// The OS error number behind a failed system call.
struct OsErrorMarker : ErrorMarker {
  explicit OsErrorMarker(int code) : errnum(code) {}
  int errnum;
};

class Error : public std::exception {
 public:
  /// An error with one message and no markers.
  explicit Error(std::string message);

  /// An error with one message carrying `marker`.
  template <class Marker, class = std::enable_if_t<std::is_base_of_v<ErrorMarker, Marker>>>
  Error(std::string message, Marker marker) : Error(std::move(message)) {
    add_marker(std::move(marker));
  }

  // Copies, moves and destruction are made once, in the source file, rather
  // than in every file that throws or passes on an error.
  Error(const Error& other);
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error() override;

  /// Adds an outer context message; returns *this so `throw e.context(..)`.
  Error& context(std::string outer) &;
  Error&& context(std::string outer) &&;

  template <class Marker>
  Error& add_marker(Marker marker) {
    return add_marker_pointer(std::make_shared<const Marker>(std::move(marker)));
  }

  /// The first marker of type `Marker` in the chain, or nullptr.
  template <class Marker>
  const Marker* find() const {
    for (const auto& m : markers_) {
      if (auto* typed = dynamic_cast<const Marker*>(m.get())) return typed;
    }
    return nullptr;
  }

  /// Messages, outermost first. Never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  /// The outermost message.
  const char* what() const noexcept override { return chain_.front().c_str(); }
  /// The innermost message: the root cause.
  const std::string& root_cause() const { return chain_.back(); }
  /// The messages under the outermost one, outermost first: the causes.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  /// All messages joined outermost first with ": ".
  std::string full_text() const;

 private:
  Error& add_marker_pointer(std::shared_ptr<const ErrorMarker> marker);

  std::vector<std::string> chain_;
  std::vector<std::shared_ptr<const ErrorMarker>> markers_;
};

/// An error for a failed system call: "`what`: strerror(errnum)" with an
/// `OsErrorMarker`.
Error os_error(std::string_view what, int errnum);

/// Turns any exception in flight into an `Error` (an `Error` is kept as is,
/// another std::exception becomes an Error with its what()). A `Panic`
/// (error/panic.hpp) is rethrown unchanged.
Error current_exception_as_error();

/// Runs `f`; an exception out of it is rethrown as an `Error` with `context`
/// added as its outermost message.
template <class F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw current_exception_as_error().context(std::string(context));
  }
}

/// As above, with the context built only when an error happens.
template <class C, class F, class = std::enable_if_t<std::is_invocable_v<C>>>
decltype(auto) with_context(C&& make_context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    throw current_exception_as_error().context(std::string(make_context()));
  }
}

}  // namespace kelvane
