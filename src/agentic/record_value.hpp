#pragma once
// The value form of the agentic records: a record written through its field
// table, read back as a data value (nlohmann's `json`, whose keys come out
// sorted wherever it is written), and the way back from a data value to a
// record with the strict reader's checks and messages.

#include <nlohmann/json.hpp>

#include <string_view>

#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"

namespace kelvane::agentic {

/// The data value of compact JSON text this program wrote.
using json::value_from_compact;

/// The value form of `record`. Throws what its writer throws (a path that
/// is not valid UTF-8).
template <class T>
nlohmann::json record_to_value(const T& record) {
  return value_from_compact(json::write_record(record));
}

/// Reads a `T` from a data value; throws `json::ReadError`.
template <class T>
T record_from_value(const nlohmann::json& value) {
  return json::read_record<T>(json::from_nlohmann(value));
}

}  // namespace kelvane::agentic
