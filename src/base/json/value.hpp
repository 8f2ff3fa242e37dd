#pragma once
// The buffered JSON value: a whole JSON text held in memory before any record
// reader looks at it. Unlike nlohmann's `json`, objects keep their members in
// source order and keep repeated keys, and numbers stay one of three kinds
// (non-negative integer, negative integer, floating point), which the strict
// record reader needs for its messages.
//
// Each value also remembers the byte offset just past its end in the source
// text (0 for values not built from text), so that a reader working on text
// can say where it stopped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane::json {

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

class Value {
 public:
  // Defined below, once `Member` is complete (clang needs it there).
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  /// Any integer; stored as UInt when non-negative, NegInt otherwise.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i);
  Value(double d);
  Value(std::string s);
  explicit Value(const char* s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors: only valid for the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negint() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Object& as_object() { return std::get<Object>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }

  /// Byte offset just past this value in the text it was parsed from.
  std::uint32_t end_offset() const { return end_; }
  void set_end_offset(std::uint32_t end) { end_ = end; }

  /// Structural equality; offsets are ignored, member order and repeats count.
  /// Defined in value.cpp: the variant's comparison is made there once, not in
  /// every file that holds a value.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
  std::uint32_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  /// Byte offset just past the key's closing quote in the source text.
  std::uint32_t key_end = 0;

  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int>>
Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      data_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(i);
}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

}  // namespace kelvane::json
