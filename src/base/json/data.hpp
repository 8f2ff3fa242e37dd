#pragma once
// A JSON value held as data inside a record (tool schemas and arguments,
// event and state payloads): nlohmann's `json`, kept behind a pointer so
// that the headers declaring such records need only the library's
// declarations: parsing the whole of `json.hpp` is a large part of what a
// small unit costs to compile, and only the units that look inside a value
// need it.
//
// A `Data` behaves as the value it holds: `*d` and `d->` reach it (a
// default-built or moved-from `Data` holds null), it passes as a
// `const nlohmann::json&`, copies are deep, and two compare equal when
// their values do. As a record field it is read and
// written as the value itself (json/record.hpp), objects sorted by key.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <type_traits>
#include <utility>

// The element of the library's braced lists, so that a `Data` can be built
// from one as a `json` is (`{{"path", "a"}}`); data.cpp checks it is the
// library's own.
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
template <typename BasicJsonType>
class json_ref;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace kelvane::json {

class Data {
 public:
  /// Holds null.
  Data() noexcept;
  Data(std::nullptr_t) noexcept : Data() {}
  Data(const nlohmann::json& value);
  Data(nlohmann::json&& value);
  /// As `nlohmann::json`'s braced lists: an object when every element is a
  /// pair whose first is a string, an array otherwise. (So, as for `json`,
  /// `Data{d}` is a one-element array: copy with `Data(d)` or `= d`.)
  using List = std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>>;
  Data(List list);
  Data(const Data& other);
  Data(Data&& other) noexcept;
  Data& operator=(const Data& other);
  Data& operator=(Data&& other) noexcept;
  ~Data();

  nlohmann::json& operator*();
  const nlohmann::json& operator*() const;
  nlohmann::json* operator->() { return &**this; }
  const nlohmann::json* operator->() const { return &**this; }
  /// Members and elements of the value, and assignment of anything a
  /// `json` takes; defined where used, in units that include json.hpp.
  template <class Key>
  decltype(auto) operator[](Key&& key) {
    return (**this)[std::forward<Key>(key)];
  }
  template <class Key>
  decltype(auto) operator[](Key&& key) const {
    return (**this)[std::forward<Key>(key)];
  }
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Data>) Data& operator=(T&& value) {
    **this = std::forward<T>(value);
    return *this;
  }
  /// Read where a value is read.
  operator const nlohmann::json&() const { return **this; }  // NOLINT: implicit on purpose

  /// The value, moved out; this then holds null.
  nlohmann::json take();

  friend bool operator==(const Data& a, const Data& b);
  friend bool operator==(const Data& a, const nlohmann::json& b);
  friend bool operator==(const Data& a, std::nullptr_t);
  /// The compact text (as json/nlohmann_bridge.hpp's `append_json`), for
  /// logs and test messages.
  friend std::ostream& operator<<(std::ostream& os, const Data& d);

 private:
  /// Null stands for the JSON null, so that empty and moved-from values
  /// cost no allocation.
  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace kelvane::json
