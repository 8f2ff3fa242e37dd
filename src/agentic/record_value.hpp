#pragma once
// The value form of the agentic records: a record written through its field
// table, read back as a held data value (nlohmann's `json` behind a
// `json::Data`, whose keys come out sorted wherever it is written), and the
// way back from a data value to a record with the strict reader's checks and
// messages. Neither needs the whole JSON library.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>

#include "json/data.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"

namespace kelvane::agentic {

/// The held data value of compact JSON text this program wrote (any depth).
inline kelvane::json::Data data_of_compact(std::string_view compact) {
  kelvane::json::ParseOptions options;
  options.max_depth = static_cast<std::size_t>(-1);
  return kelvane::json::to_data(kelvane::json::parse(compact, options));
}

/// The value form of `record`. Throws what its writer throws (a path that
/// is not valid UTF-8).
template <class T>
kelvane::json::Data record_to_value(const T& record) {
  return data_of_compact(kelvane::json::write_record(record));
}

/// Reads a `T` from a data value; throws `json::ReadError`.
template <class T>
T record_from_value(const nlohmann::json& value) {
  return kelvane::json::read_record<T>(kelvane::json::from_nlohmann(value));
}

}  // namespace kelvane::agentic
