#pragma once
// Pretty JSON text, the form of the files people may open (repo profiles,
// context handles, session metadata) and of the records some commands print:
// two spaces of indentation per level, one member or element per line,
// ": " between key and value, "[]" and "{}" for empty containers, and no
// line break after the final closing bracket.
//
// It is made from compact text, so every record keeps one writer (its field
// table) and the pretty form can never hold other members than the compact
// one.

#include <string>
#include <string_view>

namespace kelvane::json {

/// Re-lays compact JSON text (as written by this program: no white space
/// outside strings) in the pretty form. Text inside strings is copied
/// unchanged.
std::string pretty_from_compact(std::string_view compact);

}  // namespace kelvane::json
