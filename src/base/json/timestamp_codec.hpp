#pragma once
// Field codec for instants: written as RFC 3339 text in UTC ending in "Z";
// read from a string in the lenient RFC 3339 form (any offset, converted to
// UTC). Use it as the third argument of `field(...)`.

#include <string>

#include "json/record.hpp"
#include "time/timestamp.hpp"

namespace kelvane::json {

struct TimestampCodec {
  void read(Value& v, time::Timestamp& out, const ReadContext& cx) const {
    if (!v.is_string()) detail::fail_type(v, "an RFC 3339 formatted date and time string", cx);
    const auto parsed = time::parse_rfc3339_lenient(v.as_string());
    if (!parsed) cx.fail(std::string(time::message(parsed.error)), v.end_offset());
    out = parsed.value->utc;
  }
  void write(std::string& out, time::Timestamp t) const { append_string(out, time::format_rfc3339(t)); }
};

}  // namespace kelvane::json
