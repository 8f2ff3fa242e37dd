#pragma once
// What the handlers that queue runs and answer with stored records share:
// the daemon's own working directory (where a run without one works) and
// the answer to reading one record.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/server/handler_frame.hpp"
#include "json/record.hpp"

namespace kelvane::daemon {

/// The daemon process's current directory as text, or "." when it cannot
/// be told (it was removed, for one).
std::string daemon_working_directory();

/// The answer to reading one record: 200 with the record found (its keys in
/// byte order, nested records included), 404 {"error": `missing`} when none
/// was.
template <class Record>
Response found_record_answer(const std::optional<Record>& found, std::string_view missing) {
  if (!found) return error_response(404, missing);
  return value_answer(record_fields(*found));
}

}  // namespace kelvane::daemon
