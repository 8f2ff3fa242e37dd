#pragma once
// Random names for temporary files beside the files they stand in for.

#include <string>

namespace kelvane::fs {

/// A fresh random (version 4) UUID as 32 lower-case hexadecimal digits.
std::string random_uuid_hex();

}  // namespace kelvane::fs
