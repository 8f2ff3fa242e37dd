#pragma once
// Between the buffered `Value` of the strict reader and nlohmann's `json`,
// the type for JSON values held as data (tool schemas and arguments, event
// payloads): its objects are sorted by key in byte order and, of two equal
// keys, the later wins.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kelvane::json {

/// `v` as a data value (consumed): repeated keys collapse, the later winning.
nlohmann::json to_nlohmann(Value&& v);
/// A buffered value of `j`, members in `j`'s (key) order.
Value from_nlohmann(const nlohmann::json& j);
/// Appends `j` in compact form with this program's escaping and number
/// forms; never throws on invalid UTF-8 (written as U+FFFD).
void append_json(std::string& out, const nlohmann::json& j);
/// The compact text of `j` (as `append_json`).
std::string dump_compact(const nlohmann::json& j);

// Reading a value without the library's templates, for units that only
// look up a member or two.

bool is_object(const nlohmann::json& j);
/// The member `key` of `j` when `j` is an object holding it; null otherwise.
const nlohmann::json* find_member(const nlohmann::json& j, std::string_view key);
/// The text of `j` when it is a string; null otherwise.
const std::string* string_of(const nlohmann::json& j);
/// The text of member `key` of `j` when `j` is an object holding it as a
/// string; null otherwise.
const std::string* string_member(const nlohmann::json& j, std::string_view key);

}  // namespace kelvane::json
