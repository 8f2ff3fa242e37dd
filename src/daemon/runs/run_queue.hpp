#pragma once
// What the handlers that queue runs and answer with stored records share:
// the daemon's own working directory (where a run without one works) and
// a stored record as a JSON value, and the answer to reading one.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/server/handler_frame.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/record.hpp"

namespace kelvane::daemon {

/// The daemon process's current directory as text, or "." when it cannot
/// be told (it was removed, for one).
std::string daemon_working_directory();

/// `record` as its JSON writer writes it, held as a value: an answer then
/// writes its keys in byte order, nested records included. The value is
/// read back without a depth limit, since the writer made it.
template <class Record>
nlohmann::json record_value(const Record& record) {
  kelvane::json::ParseOptions options;
  options.max_depth = static_cast<std::size_t>(-1);
  return kelvane::json::to_nlohmann(kelvane::json::parse(kelvane::json::write_record(record), options));
}

/// The answer to reading one record: 200 with the record found, 404
/// {"error": `missing`} when none was.
template <class Record>
Response found_record_answer(const std::optional<Record>& found, std::string_view missing) {
  if (!found) return error_response(404, missing);
  return json_answer(record_value(*found));
}

}  // namespace kelvane::daemon
