/*
 * Keeps a JSON value behind an owning pointer, where no pointer and a stored JSON null read alike.
 * Copies clone the whole tree, while moves pass the pointer on and leave the source empty. The
 * codec at the end converts to and from this form for records.
 */
#include "json/data.hpp"

#include <nlohmann/json.hpp>

#include <ostream>
#include <type_traits>
#include <utility>

#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"

namespace kelvane::json {

static_assert(std::is_same_v<Data::List, nlohmann::json::initializer_list_t>);

namespace {

// Every const read of an empty `Data` shares this one object.
const nlohmann::json& null_data() {
  static const nlohmann::json null_value;
  return null_value;
}

}  // namespace

Data::Data() noexcept = default;
Data::Data(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
Data::Data(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
// nlohmann's list rules pick the kind: {{"a", 1}} becomes an object, {1, 2} an array.
Data::Data(List list) : value_(std::make_unique<nlohmann::json>(list)) {}
Data::Data(const Data& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
Data::Data(Data&& other) noexcept = default;
Data& Data::operator=(const Data& other) {
  // The clone is complete before the old value is released, so a failed allocation leaves this one
  // unchanged.
  if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}
Data& Data::operator=(Data&& other) noexcept = default;
Data::~Data() = default;

// Allocates when empty, so even a read through a non-const `Data` does.
nlohmann::json& Data::operator*() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}

const nlohmann::json& Data::operator*() const { return value_ ? *value_ : null_data(); }

nlohmann::json Data::take() {
  if (!value_) return nullptr;
  nlohmann::json out = std::move(*value_);
  value_.reset();
  return out;
}

// Const operands select the non-allocating dereference.
bool operator==(const Data& a, const Data& b) { return *a == *b; }
bool operator==(const Data& a, const nlohmann::json& b) { return *a == b; }
bool operator==(const Data& a, std::nullptr_t) { return a->is_null(); }

std::ostream& operator<<(std::ostream& os, const Data& d) { return os << dump_compact(*d); }

// Consumes `v`.
void Codec<Data>::read(Value& v, Data& out, const ReadContext&) const { out = to_nlohmann(std::move(v)); }

void Codec<Data>::write(std::string& out, const Data& d) const { append_json(out, *d); }

}  // namespace kelvane::json
