#pragma once
// The details of a tool result, built through out-of-line calls: a unit
// that only fills in a few members (a path, a count, a flag) then needs
// nothing of the JSON library but its declarations, whose templates would
// otherwise be compiled anew in every tool and gate that makes a result.
// The value held is the library's `json`, so a result's text is the same
// however its details were built.
//
//   Details details{{"path", shown}, {"bytes_written", bytes}};
//   details.set("mtime_secs", *mtime);
//
// A `DetailValue` only refers to what it is made from: it is meant to be
// passed, not kept (texts are viewed, nested details and values are read
// when the member is set).

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/data.hpp"
#include "json/value.hpp"

namespace kelvane::tools {

class Details;

/// One value to set: a text, an integer (signed or unsigned, as written),
/// a floating-point number, a flag, null, a list of texts, nested details,
/// or a JSON value already held.
class DetailValue {
 public:
  DetailValue(std::nullptr_t) : kind_(Kind::Null) {}
  DetailValue(std::string_view text) : kind_(Kind::Text), text_(text) {}
  DetailValue(const char* text) : kind_(Kind::Text), text_(text) {}
  DetailValue(const std::string& text) : kind_(Kind::Text), text_(text) {}
  /// Only a `bool` itself, so that no pointer or number turns into a flag.
  template <std::same_as<bool> B>
  DetailValue(B flag) : kind_(Kind::Flag), flag_(flag) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) DetailValue(I number) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Signed;
      signed_ = number;
    } else {
      kind_ = Kind::Unsigned;
      unsigned_ = number;
    }
  }
  DetailValue(double number) : kind_(Kind::Float), float_(number) {}
  DetailValue(const std::vector<std::string>& texts) : kind_(Kind::Texts), texts_(&texts) {}
  /// Moved from when the member is set.
  DetailValue(Details&& nested) : kind_(Kind::Nested), nested_(&nested) {}
  /// Copied when the member is set.
  DetailValue(const nlohmann::json& value) : kind_(Kind::Json), json_(&value) {}
  /// Null when empty.
  template <class T>
  DetailValue(const std::optional<T>& value) : DetailValue(nullptr) {
    if (value) *this = DetailValue(*value);
  }

 private:
  friend class Details;
  enum class Kind : std::uint8_t { Null, Text, Flag, Signed, Unsigned, Float, Texts, Nested, Json };
  Kind kind_ = Kind::Null;
  std::string_view text_;
  union {
    bool flag_;
    std::int64_t signed_;
    std::uint64_t unsigned_ = 0;
    double float_;
    const std::vector<std::string>* texts_;
    Details* nested_;
    const nlohmann::json* json_;
  };
};

/// One member of details being built.
struct Detail {
  std::string_view key;
  DetailValue value;
};

/// The details value of a result: an object unless made otherwise.
class Details {
 public:
  /// An empty object.
  Details();
  /// An object of `members`; of two equal keys the first stays, as with
  /// the library's braced lists.
  Details(std::initializer_list<Detail> members);
  /// Null details.
  Details(std::nullptr_t);
  /// Any JSON value as the details.
  Details(const nlohmann::json& value);
  Details(nlohmann::json&& value);
  /// A buffered value as data: objects sorted by key, of two equal keys
  /// the later winning (as json/nlohmann_bridge.hpp's `to_nlohmann`).
  explicit Details(json::Value&& value);
  Details(Details&& other) noexcept;
  Details& operator=(Details&& other) noexcept;
  ~Details();

  /// An empty array, for `push_back`.
  static Details list();

  /// Sets (or replaces) the member `key` of an object.
  Details& set(std::string_view key, DetailValue value);
  /// Appends to an array.
  Details& push_back(DetailValue value);
  /// The number of members or elements.
  std::size_t size() const;

  /// The value, moved out; this is then only to be destroyed or assigned.
  nlohmann::json take() &&;
  /// As `take`, as a record's JSON field.
  json::Data take_data() &&;
  const nlohmann::json& value() const { return *value_; }

 private:
  static nlohmann::json json_of(const DetailValue& value);

  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace kelvane::tools
