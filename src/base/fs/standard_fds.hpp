#pragma once
// The descriptors of the standard streams, for code that hands them to the
// base layer's calls (is the output a terminal, read a line of input)
// without including the system's headers.

namespace kelvane::fs {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

}  // namespace kelvane::fs
