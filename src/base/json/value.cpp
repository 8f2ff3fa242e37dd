#include "json/value.hpp"

namespace kelvane::json {

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace kelvane::json
