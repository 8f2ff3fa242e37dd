#include "json/value.hpp"

#include <string>
#include <utility>
#include <variant>

namespace kelvane::json {

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool b) : data_(b) {}
Value::Value(double d) : data_(d) {}
Value::Value(std::string s) : data_(std::move(s)) {}
Value::Value(const char* s) : data_(std::string(s)) {}
Value::Value(Array a) : data_(std::move(a)) {}
Value::Value(Object o) : data_(std::move(o)) {}
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

void Value::set_integer(std::uint64_t u) { data_ = u; }
// A non-negative signed integer is held as UInt, as one read from text is.
void Value::set_integer(std::int64_t i) {
  if (i < 0) {
    data_ = i;
  } else {
    data_ = static_cast<std::uint64_t>(i);
  }
}

void Value::wrong_kind() { throw std::bad_variant_access(); }

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace kelvane::json
