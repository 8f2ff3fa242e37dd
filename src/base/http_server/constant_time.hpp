#pragma once
// Comparison of a presented credential with the expected one.

#include <string_view>

namespace kelvane::http_server {

/// True when `presented` and `expected` hold the same bytes. The time taken
/// depends only on the length of `expected`, never on where the two first
/// differ or on the length of `presented`, so the answer leaks nothing about
/// a secret to a client that measures it. Nothing is trimmed or case-folded.
bool constant_time_equal(std::string_view presented, std::string_view expected);

}  // namespace kelvane::http_server
