/*
 * Implements the buffered JSON value on top of a variant placed in raw bytes. Constructors create
 * the variant with build_storage; assignment, accessors, comparison and destruction then reach it
 * through ValueAccess::of, which must not be called before that. The end offset travels beside the
 * variant in copies and moves but takes no part in equality.
 */
#include "json/value.hpp"

#include <new>
#include <string>
#include <utility>
#include <variant>

namespace kelvane::json {

namespace {

using Storage =
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

}  // namespace

// The bytes of a `Value` hold exactly one `Storage`, built by every
// constructor and destroyed by the destructor.
struct ValueAccess {
  // std::launder is needed because data_ points to bytes, not to the Storage that placement new
  // created in them.
  static Storage& of(Value& v) { return *std::launder(reinterpret_cast<Storage*>(v.data_)); }
  static const Storage& of(const Value& v) {
    return *std::launder(reinterpret_cast<const Storage*>(v.data_));
  }
  // Stops the build if a new or larger alternative no longer fits the bytes the header reserves.
  static_assert(sizeof(Storage) <= sizeof(Value::data_) && alignof(Storage) <= 8);
};

namespace {

// For raw bytes only: a Storage already there would be overwritten without its destructor running.
template <class... A>
void build_storage(unsigned char* data, A&&... a) {
  ::new (static_cast<void*>(data)) Storage(std::forward<A>(a)...);
}

}  // namespace

Value::Value() { build_storage(data_); }
Value::Value(std::nullptr_t) { build_storage(data_); }
// Naming the alternative outright avoids an overload choice among bool, the integers and double.
Value::Value(bool b) { build_storage(data_, std::in_place_type<bool>, b); }
Value::Value(double d) { build_storage(data_, std::in_place_type<double>, d); }
Value::Value(std::string s) { build_storage(data_, std::in_place_type<std::string>, std::move(s)); }
Value::Value(const char* s) { build_storage(data_, std::in_place_type<std::string>, s); }
Value::Value(Array a) { build_storage(data_, std::in_place_type<Array>, std::move(a)); }
Value::Value(Object o) { build_storage(data_, std::in_place_type<Object>, std::move(o)); }
Value::Value(const Value& other) : end_(other.end_) { build_storage(data_, ValueAccess::of(other)); }
// Being noexcept lets a growing Array move its elements instead of copying whole subtrees.
Value::Value(Value&& other) noexcept : end_(other.end_) {
  build_storage(data_, std::move(ValueAccess::of(other)));
}
Value& Value::operator=(const Value& other) {
  ValueAccess::of(*this) = ValueAccess::of(other);
  // Set after the variant's copy, which may throw, so a failed copy leaves the old offset.
  end_ = other.end_;
  return *this;
}
Value& Value::operator=(Value&& other) noexcept {
  ValueAccess::of(*this) = std::move(ValueAccess::of(other));
  end_ = other.end_;
  return *this;
}
Value::~Value() { ValueAccess::of(*this).~Storage(); }

void Value::build_integer(std::uint64_t u) { build_storage(data_, std::in_place_type<std::uint64_t>, u); }
// A non-negative signed integer is held as UInt, as one read from text is.
void Value::build_integer(std::int64_t i) {
  // -5 is held as NegInt, 5 and 0 as UInt. Without this, Value(5) would differ from a parsed 5,
  // since equality compares kinds first.
  if (i < 0) {
    build_storage(data_, std::in_place_type<std::int64_t>, i);
  } else {
    build_storage(data_, std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(i));
  }
}

// Depends on Storage listing its types in Kind order: std::string has index 5, as Kind::String
// does.
Kind Value::kind() const { return static_cast<Kind>(ValueAccess::of(*this).index()); }

bool Value::as_bool() const { return std::get<bool>(ValueAccess::of(*this)); }
std::uint64_t Value::as_uint() const { return std::get<std::uint64_t>(ValueAccess::of(*this)); }
std::int64_t Value::as_negint() const { return std::get<std::int64_t>(ValueAccess::of(*this)); }
// No accessor converts between kinds, so this throws for a UInt 3 rather than giving 3.0.
double Value::as_float() const { return std::get<double>(ValueAccess::of(*this)); }
std::string& Value::as_string() { return std::get<std::string>(ValueAccess::of(*this)); }
const std::string& Value::as_string() const { return std::get<std::string>(ValueAccess::of(*this)); }
Array& Value::as_array() { return std::get<Array>(ValueAccess::of(*this)); }
const Array& Value::as_array() const { return std::get<Array>(ValueAccess::of(*this)); }
Object& Value::as_object() { return std::get<Object>(ValueAccess::of(*this)); }
const Object& Value::as_object() const { return std::get<Object>(ValueAccess::of(*this)); }

// Recurses through arrays and members. UInt 1 and Float 1.0 are unequal because their kinds
// differ.
bool operator==(const Value& a, const Value& b) { return ValueAccess::of(a) == ValueAccess::of(b); }

}  // namespace kelvane::json
