/*
 * Walks JSON trees recursively to turn the reader's `Value` into the library's `json` and back,
 * and to print a `json` as compact text. Values come in either through `to_nlohmann`, which
 * empties the `Value` it is given, or straight from text through the library's parser in
 * `read_library_value`. Text goes out through `append_json`, which the codec shares with
 * `dump_compact`, or through the library's own `dump`. The lookups that return pointers point into
 * the caller's `json`, so it must outlive them and stay unmodified. No state is kept between
 * calls.
 */
#include "json/nlohmann_bridge.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace kelvane::json {

nlohmann::json to_nlohmann(Value&& v) {
  switch (v.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return v.as_bool();
    // `UInt` and `NegInt` stay apart so that the library tags them `number_unsigned` and
    // `number_integer`; `unsigned_of` and `int64_of` below choose by that tag.
    case Kind::UInt:
      return v.as_uint();
    case Kind::NegInt:
      return v.as_negint();
    case Kind::Float:
      return v.as_float();
    case Kind::String:
      return std::move(v.as_string());
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      // Working on the underlying vector allows one reservation for all elements, each then moved
      // in from its own recursive call.
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      arr.reserve(v.as_array().size());
      for (Value& e : v.as_array()) arr.push_back(to_nlohmann(std::move(e)));
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      // Members arrive in text order, so overwriting makes the last of equal keys win:
      // `{"a":1,"a":2}` becomes `{"a":2}`. A plain `insert` would keep the 1.
      for (Member& m : v.as_object()) obj.insert_or_assign(std::move(m.key), to_nlohmann(std::move(m.value)));
      return out;
    }
  }
  // Reached only if the kind is none of those listed; the switch has no default.
  return nullptr;
}

// Copies the tree and leaves `j` as it was. A discarded value, the library's mark for a failed
// parse, becomes null here, as it does in `append_json`.
Value from_nlohmann(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return Value();
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_unsigned:
      return Value(j.get<std::uint64_t>());
    case T::number_integer:
      return Value(j.get<std::int64_t>());
    case T::number_float:
      return Value(j.get<double>());
    case T::string:
      return Value(j.get_ref<const std::string&>());
    case T::array: {
      Array arr;
      arr.reserve(j.size());
      for (const auto& e : j) arr.push_back(from_nlohmann(e));
      return Value(std::move(arr));
    }
    case T::object: {
      Object obj;
      obj.reserve(j.size());
      for (const auto& [k, e] : j.items()) obj.push_back(Member{k, from_nlohmann(e)});
      return Value(std::move(obj));
    }
    // JSON has no binary type, so the bytes become an array of numbers: bytes 1 and 255 give
    // `[1,255]`. The library's optional subtype is dropped.
    case T::binary: {
      Array arr;
      for (const auto b : j.get_binary()) arr.emplace_back(static_cast<std::uint64_t>(b));
      return Value(std::move(arr));
    }
  }
  return Value();
}

void append_json(std::string& out, const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      append_bool(out, j.get<bool>());
      break;
    case T::number_unsigned:
      append_uint(out, j.get<std::uint64_t>());
      break;
    case T::number_integer:
      append_int(out, j.get<std::int64_t>());
      break;
    case T::number_float:
      append_double(out, j.get<double>());
      break;
    case T::string:
      append_string(out, j.get_ref<const std::string&>());
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        append_json(out, e);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : j.items()) {
        if (!first) out += ',';
        first = false;
        append_string(out, k);
        out += ':';
        append_json(out, e);
      }
      out += '}';
      break;
    }
    case T::binary:
      // Goes through `from_nlohmann` so that the text shows the same array of numbers as the
      // converted value.
      append_value(out, from_nlohmann(j));
      break;
  }
}

std::string dump_compact(const nlohmann::json& j) {
  std::string out;
  append_json(out, j);
  return out;
}

// The detour through `json` is what sorts and merges keys: `{"b":1,"a":2,"b":3}` comes out as
// `{"a":2,"b":3}`.
std::string compact_data_text(Value&& v) { return dump_compact(to_nlohmann(std::move(v))); }

bool is_object(const nlohmann::json& j) { return j.is_object(); }

const nlohmann::json* find_member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const auto found = j.find(key);
  return found == j.end() ? nullptr : &*found;
}

const std::string* string_of(const nlohmann::json& j) {
  return j.is_string() ? &j.get_ref<const std::string&>() : nullptr;
}

const std::string* string_member(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* member = find_member(j, key);
  return member == nullptr ? nullptr : string_of(*member);
}

bool is_array(const nlohmann::json& j) { return j.is_array(); }
bool is_null(const nlohmann::json& j) { return j.is_null(); }

std::vector<const nlohmann::json*> elements_of(const nlohmann::json& j) {
  std::vector<const nlohmann::json*> out;
  if (!j.is_array()) return out;
  out.reserve(j.size());
  for (const nlohmann::json& e : j) out.push_back(&e);
  return out;
}

std::vector<const nlohmann::json*> member_values_of(const nlohmann::json& j) {
  std::vector<const nlohmann::json*> out;
  if (!j.is_object()) return out;
  out.reserve(j.size());
  // Iterating a `json` object yields its values, not key and value pairs.
  for (const nlohmann::json& e : j) out.push_back(&e);
  return out;
}

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& j) {
  // Goes by the stored tag, not the sign: a `json` built in code from the `int` 5 is tagged signed
  // and gives nothing, while a parsed `5` gives 5.
  if (!j.is_number_unsigned()) return std::nullopt;
  return j.get<std::uint64_t>();
}

std::optional<std::int64_t> int64_of(const nlohmann::json& j) {
  if (!j.is_number_integer()) return std::nullopt;
  // `is_number_integer` also holds for unsigned values, and `get` converts without a range check:
  // 9223372036854775808, one above the maximum, would come back negative.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return j.get<std::int64_t>();
}

std::optional<bool> bool_of(const nlohmann::json& j) {
  if (!j.is_boolean()) return std::nullopt;
  return j.get<bool>();
}

Data to_data(Value&& v) { return Data(to_nlohmann(std::move(v))); }

namespace {

// The library's own reading of a whole text into a value, as its `parse`
// does without a filter callback (which `parse` would build a second reader
// for). False when the text is no JSON and `throws` is false.
bool read_library_value(std::string_view text, nlohmann::json& out, bool throws) {
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(out, throws);
  auto input = nlohmann::detail::input_adapter(text);
  nlohmann::detail::parser<nlohmann::json, decltype(input)> parser(std::move(input), nullptr, throws,
                                                                   /*skip_comments=*/false);
  // Strict mode makes text after the value an error, so `1 2` is refused instead of read as 1.
  return parser.sax_parse(&dom, /*strict=*/true) && !dom.is_errored();
}

}  // namespace

Data parse_data(std::string_view text) {
  nlohmann::json value;
  // The result can be ignored because a failure leaves as an exception before `value` is used.
  read_library_value(text, value, /*throws=*/true);
  return Data(std::move(value));
}

std::optional<Data> parse_data_if_valid(std::string_view text) {
  nlohmann::json value;
  if (!read_library_value(text, value, /*throws=*/false)) return std::nullopt;
  return Data(std::move(value));
}

std::string library_dump(const nlohmann::json& j, int indent) { return j.dump(indent); }

Data with_member(const nlohmann::json& j, std::string_view key, Value&& value) {
  nlohmann::json out = j;
  // `value` is consumed only when `j` is an object. An existing member is replaced, and a missing
  // one is added in its sorted place.
  if (out.is_object()) out[std::string(key)] = to_nlohmann(std::move(value));
  return Data(std::move(out));
}

std::vector<std::string> string_elements(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const nlohmann::json& element : j) {
    // Other elements are skipped, so positions may shift: `["a",1,"b"]` gives `a` and `b`.
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<std::size_t> array_size(const nlohmann::json& j) {
  if (!j.is_array()) return std::nullopt;
  // An empty array gives 0, which callers can tell from the nothing given for a non-array.
  return j.size();
}

nlohmann::json value_from_compact(std::string_view compact) {
  // The text is our own, so its depth is whatever the value nests.
  ParseOptions options;
  // Converts to the largest `size_t`, which the reader's depth check cannot exceed; the default
  // limit would refuse a value nested 128 levels deep.
  options.max_depth = static_cast<std::size_t>(-1);
  return to_nlohmann(parse(compact, options));
}

void Codec<nlohmann::json>::read(Value& v, nlohmann::json& out, const ReadContext&) const {
  out = to_nlohmann(std::move(v));
}

void Codec<nlohmann::json>::write(std::string& out, const nlohmann::json& j) const { append_json(out, j); }

}  // namespace kelvane::json
