#pragma once
// The JSON-value form of the state records: their fields as an nlohmann
// value, objects ordered by key (the daemon's answers, the state export).
// Apart from records.hpp, which many units include only to pass records on,
// because it needs the whole JSON library.

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "state/record_fields.hpp"

namespace kelvane::state {

/// The JSON value, keys of every object in ascending byte order.
template <json::Record R>
nlohmann::json to_json_value(const R& record) {
  return value_from_compact(json::write_record(record));
}

}  // namespace kelvane::state
