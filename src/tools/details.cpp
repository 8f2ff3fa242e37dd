#include "tools/details.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "json/nlohmann_bridge.hpp"

namespace kelvane::tools {
nlohmann::json Details::json_of(const DetailValue& value) {
  using Kind = DetailValue::Kind;
  switch (value.kind_) {
    case Kind::Null:
      return nullptr;
    case Kind::Text:
      return std::string(value.text_);
    case Kind::Flag:
      return value.flag_;
    case Kind::Signed:
      return value.signed_;
    case Kind::Unsigned:
      return value.unsigned_;
    case Kind::Float:
      return value.float_;
    case Kind::Texts:
      return *value.texts_;
    case Kind::Nested:
      return std::move(*value.nested_).take();
    case Kind::Json:
      return *value.json_;
  }
  return nullptr;
}

Details::Details() : value_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}

Details::Details(std::initializer_list<Detail> members) : Details() {
  auto& object = value_->get_ref<nlohmann::json::object_t&>();
  for (const Detail& member : members) object.emplace(std::string(member.key), json_of(member.value));
}

Details::Details(std::nullptr_t) : value_(std::make_unique<nlohmann::json>()) {}
Details::Details(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
Details::Details(nlohmann::json&& value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
Details::Details(json::Value&& value)
    : value_(std::make_unique<nlohmann::json>(json::to_nlohmann(std::move(value)))) {}
Details::Details(Details&& other) noexcept = default;
Details& Details::operator=(Details&& other) noexcept = default;
Details::~Details() = default;

Details Details::list() { return Details(nlohmann::json::array()); }

Details& Details::set(std::string_view key, DetailValue value) {
  (*value_)[std::string(key)] = json_of(value);
  return *this;
}

Details& Details::push_back(DetailValue value) {
  value_->push_back(json_of(value));
  return *this;
}

json::Data Details::take_data() && { return json::Data(std::move(*this).take()); }

std::size_t Details::size() const { return value_->size(); }

nlohmann::json Details::take() && {
  nlohmann::json out = std::move(*value_);
  value_.reset();
  return out;
}

}  // namespace kelvane::tools
