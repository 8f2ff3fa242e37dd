#pragma once
// Field codec for instants: written as RFC 3339 text in UTC ending in "Z";
// read from a string in the lenient RFC 3339 form (any offset, converted to
// UTC). Use it as the third argument of `field(...)`.

#include <string>

#include "json/record.hpp"
#include "time/timestamp.hpp"

namespace kelvane::json {

struct TimestampCodec {
  void read(Value& v, time::Timestamp& out, const ReadContext& cx) const;
  void write(std::string& out, time::Timestamp t) const;
};

}  // namespace kelvane::json
