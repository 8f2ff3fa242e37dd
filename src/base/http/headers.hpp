#pragma once
// HTTP header fields in the order they were given, looked up by name without
// regard to ASCII case ("X-Request-Id" finds "x-request-id").

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  /// Appends a field; an existing field of the same name is kept.
  void add(std::string name, std::string value);
  /// Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  /// Removes every field of that name.
  void remove(std::string_view name);

  /// The value of the first field of that name, or nothing.
  std::optional<std::string_view> find(std::string_view name) const;
  /// The values of every field of that name, in order.
  std::vector<std::string_view> find_all(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

/// ASCII case-insensitive equality, the rule for header names.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace kelvane::http
