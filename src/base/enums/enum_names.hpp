#pragma once
// Names of enumerations as the program writes them, in declaration order.
// An enumeration opts in by specialising `EnumNames` with its names; its
// values must be 0..N-1 in the same order:
//
//   template <> struct kelvane::enums::EnumNames<config::SafetyMode> {
//     static constexpr std::array<std::string_view, 2> names{"autonomous", "guarded"};
//   };

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::enums {

template <class E>
struct EnumNames;

template <class E>
constexpr std::size_t count() {
  return EnumNames<E>::names.size();
}

template <class E>
constexpr std::string_view to_string(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

/// The value whose name is exactly `text` (byte for byte), if any.
template <class E>
constexpr std::optional<E> from_string(std::string_view text) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

/// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
inline std::string expected_list(const std::string_view* names, std::size_t n) {
  if (n == 0) return "there are no variants";
  // Appending (not "`" + std::string) keeps g++ 12 -O3 free of a false -Wrestrict.
  std::string out;
  if (n <= 2) {
    out.append("`").append(names[0]).append("`");
    if (n == 2) out.append(" or `").append(names[1]).append("`");
    return out;
  }
  out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

template <class E>
std::string expected_list() {
  return expected_list(EnumNames<E>::names.data(), EnumNames<E>::names.size());
}

/// "unknown variant `text`, expected ..." for `E`.
template <class E>
std::string unknown_variant_message(std::string_view text) {
  return "unknown variant `" + std::string(text) + "`, expected " + expected_list<E>();
}

}  // namespace kelvane::enums
