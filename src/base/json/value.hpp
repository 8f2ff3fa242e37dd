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
#include <vector>

namespace kelvane::json {

class Value;
struct Member;
struct ValueAccess;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String, Array, Object };

class Value {
 public:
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
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors: only valid for the matching kind (otherwise they throw
  // `std::bad_variant_access`).
  bool as_bool() const;
  std::uint64_t as_uint() const;
  std::int64_t as_negint() const;
  double as_float() const;
  std::string& as_string();
  const std::string& as_string() const;
  Array& as_array();
  const Array& as_array() const;
  Object& as_object();
  const Object& as_object() const;

  /// Byte offset just past this value in the text it was parsed from.
  std::uint32_t end_offset() const { return end_; }
  void set_end_offset(std::uint32_t end) { end_ = end; }

  /// Structural equality; offsets are ignored, member order and repeats count.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct ValueAccess;
  // The integer constructors' work, for a value not yet built.
  void build_integer(std::uint64_t u);
  void build_integer(std::int64_t i);

  // The value is a `std::variant` of the kinds' types, in `Kind` order, held
  // in these bytes and handled only in value.cpp: the variant's class and
  // its operations are made there once, not in every file that reads a
  // record.
  alignas(8) unsigned char data_[40];
  std::uint32_t end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  /// Byte offset just past the key's closing quote in the source text.
  std::uint32_t key_end = 0;

  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int>>
Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    build_integer(static_cast<std::int64_t>(i));
  } else {
    build_integer(static_cast<std::uint64_t>(i));
  }
}

}  // namespace kelvane::json
