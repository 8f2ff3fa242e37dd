#pragma once
// Between the buffered `Value` of the strict reader and nlohmann's `json`,
// the type for JSON values held as data (tool schemas and arguments, event
// payloads): its objects are sorted by key in byte order and, of two equal
// keys, the later wins.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/data.hpp"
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
/// The compact text of `v` as a data value: `dump_compact(to_nlohmann(v))`.
std::string compact_data_text(Value&& v);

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
bool is_array(const nlohmann::json& j);
bool is_null(const nlohmann::json& j);
/// The elements of `j` in order; none when it is no array.
std::vector<const nlohmann::json*> elements_of(const nlohmann::json& j);
/// The values of the members of `j` in key order; none when it is no object.
std::vector<const nlohmann::json*> member_values_of(const nlohmann::json& j);
/// The number `j` holds when the library holds it as unsigned (an integer
/// written without a minus sign); nothing otherwise.
std::optional<std::uint64_t> unsigned_of(const nlohmann::json& j);
/// The integer `j` holds when it is one that fits in 64 signed bits;
/// nothing otherwise (floating-point numbers included).
std::optional<std::int64_t> int64_of(const nlohmann::json& j);
/// The boolean `j` holds; nothing when it is no boolean.
std::optional<bool> bool_of(const nlohmann::json& j);

// Building, reading and writing values out of line, for units that would
// otherwise instantiate the library's parser, serializer or constructors
// for one small document.

/// `v` as a held data value (as `to_nlohmann`).
Data to_data(Value&& v);
/// JSON text as the library's own reader reads it: duplicate keys collapse
/// (the later winning), no depth limit; throws the library's `parse_error`.
Data parse_data(std::string_view text);
/// `parse_data`, with nothing where that throws.
std::optional<Data> parse_data_if_valid(std::string_view text);
/// The library's own text of `j` (`j.dump(indent)`): its escaping and
/// number forms; throws its `type_error` on invalid UTF-8.
std::string library_dump(const nlohmann::json& j, int indent = -1);
/// A copy of `j` with its member `key` set to `value` when `j` is an
/// object; an unchanged copy otherwise.
Data with_member(const nlohmann::json& j, std::string_view key, Value&& value);
/// The strings among the elements of `j` when it is an array, in order;
/// nothing otherwise.
std::vector<std::string> string_elements(const nlohmann::json& j);
/// The number of elements of `j` when it is an array; nothing otherwise.
std::optional<std::size_t> array_size(const nlohmann::json& j);
/// The data value of compact JSON text this program wrote (any depth).
nlohmann::json value_from_compact(std::string_view compact);

}  // namespace kelvane::json
