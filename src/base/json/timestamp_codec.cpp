/*
 * Turns instants into JSON strings and back, reporting a failed parse at the value's end offset.
 */
#include "json/timestamp_codec.hpp"

#include <string>

namespace kelvane::json {

void TimestampCodec::read(Value& v, time::Timestamp& out, const ReadContext& cx) const {
  if (!v.is_string()) detail::fail_type(v, "an RFC 3339 formatted date and time string", cx);
  const auto parsed = time::parse_rfc3339_lenient(v.as_string());
  if (!parsed) cx.fail(std::string(time::message(parsed.error)), v.end_offset());
  // Only the UTC instant is kept; the offset given in the text is lost.
  out = parsed.value->utc;
}

void TimestampCodec::write(std::string& out, time::Timestamp t) const {
  append_string(out, time::format_rfc3339(t));
}

}  // namespace kelvane::json
