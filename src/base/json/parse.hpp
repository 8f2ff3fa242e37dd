#pragma once
// Strict JSON text reader producing a buffered `Value` (see value.hpp).
//
// Refuses: anything but JSON white space (space, tab, line feed, carriage
// return) after the top-level value ("trailing characters"), a byte-order
// mark, comments, nesting deeper than `ParseOptions::max_depth`
// ("recursion limit exceeded"). Every failure is a `ReadError` whose message
// ends in " at line L column C".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/read_error.hpp"
#include "json/value.hpp"

namespace kelvane::json {

/// Arrays and objects may nest this many levels (the top-level value counts
/// as one); a text that opens one more is refused.
inline constexpr std::size_t kMaxDepth = 127;

/// Lets a caller judge the top-level value while it is being read, so that a
/// fault there is reported with its position even when the rest of the text
/// is damaged (a tagged record checks its tag this way). Each hook returns
/// an empty string to go on, or the message to fail with.
class TopLevelObserver {
 public:
  virtual ~TopLevelObserver() = default;
  /// The top-level value: called when a container opens (with an empty
  /// container) or when a scalar is complete.
  virtual std::string on_root(const Value& value) {
    (void)value;
    return {};
  }
  /// A key of the top-level object, before its value is read.
  virtual std::string on_key(std::string_view key) {
    (void)key;
    return {};
  }
  /// A complete member of the top-level object. Setting `drop` leaves the
  /// member out of the result.
  virtual std::string on_member(Member& member, bool& drop) {
    (void)member;
    (void)drop;
    return {};
  }
  /// A complete element of the top-level array.
  virtual std::string on_element(std::size_t index, Value& element) {
    (void)index;
    (void)element;
    return {};
  }
};

struct ParseOptions {
  std::size_t max_depth = kMaxDepth;
  TopLevelObserver* observer = nullptr;
};

/// Reads one JSON value from `text`. Throws `ReadError`.
Value parse(std::string_view text, const ParseOptions& options = {});

/// `parse` for text that may well be no JSON: nothing where `parse` throws.
std::optional<Value> parse_if_valid(std::string_view text, const ParseOptions& options = {});

}  // namespace kelvane::json
