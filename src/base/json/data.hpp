#pragma once
// A JSON value held as data inside a record (tool schemas and arguments,
// event and state payloads): nlohmann's `json`, kept behind a pointer so
// that the headers declaring such records need only the library's
// declarations: parsing the whole of `json.hpp` is a large part of what a
// small unit costs to compile, and only the units that look inside a value
// need it.
//
// A `Data` behaves as the value it holds: `*d` and `d->` reach it (a
// default-built or moved-from `Data` holds null), copies are deep, and two
// compare equal when their values do. As a record field it is read and
// written as the value itself (json/record.hpp), objects sorted by key.

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <memory>

namespace kelvane::json {

class Data {
 public:
  /// Holds null.
  Data() noexcept;
  Data(const nlohmann::json& value);
  Data(nlohmann::json&& value);
  Data(const Data& other);
  Data(Data&& other) noexcept;
  Data& operator=(const Data& other);
  Data& operator=(Data&& other) noexcept;
  ~Data();

  nlohmann::json& operator*();
  const nlohmann::json& operator*() const;
  nlohmann::json* operator->() { return &**this; }
  const nlohmann::json* operator->() const { return &**this; }

  /// The value, moved out; this then holds null.
  nlohmann::json take();

  friend bool operator==(const Data& a, const Data& b);
  friend bool operator==(const Data& a, const nlohmann::json& b);
  /// The compact text (as json/nlohmann_bridge.hpp's `append_json`), for
  /// logs and test messages.
  friend std::ostream& operator<<(std::ostream& os, const Data& d);

 private:
  /// Null stands for the JSON null, so that empty and moved-from values
  /// cost no allocation.
  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace kelvane::json
