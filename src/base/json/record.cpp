/*
 * Reads buffered JSON values into records and writes records back, driven by tables of field slots
 * instead of code per record. read_slots and append_slots see a record only as an untyped pointer
 * and reach its members through the slot's functions. A nested record's codec comes back to the
 * same two functions, with the same ReadContext when reading. Refusals while reading end in
 * ReadContext::fail, which throws, so a target may be left partly filled. Reading also consumes
 * the value, since strings are moved out of it.
 */
#include "json/record.hpp"

#include <algorithm>
#include <array>

#include "text/unicode.hpp"

namespace kelvane::json {

void ReadContext::fail(std::string message, std::uint32_t offset) const {
  // The error keeps the numeric offset in both cases; only the text of the message depends on the
  // source being at hand.
  if (from_text_) message += position_suffix(text_, offset);
  throw ReadError(std::move(message), offset);
}

void ReadContext::fail_trailing(std::uint32_t end) const {
  std::size_t i = end;
  auto skip_blank = [&] {
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r'))
      ++i;
  };
  skip_blank();
  if (i < text_.size() && text_[i] == ',') ++i;
  skip_blank();
  // The extra 1 turns the index of the next element into its 1-based column. In "[1, 2]" with end
  // 2, the comma and blank lead to index 4, reported as column 5; min keeps the offset within the
  // text.
  fail("trailing characters", static_cast<std::uint32_t>(std::min(i + 1, text_.size())));
}

namespace detail {

std::string element_count_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

void fail_type(const Value& v, std::string_view expected, const ReadContext& cx) {
  cx.fail(invalid_type(v, expected), v.end_offset());
}

void fail_value(const Value& v, std::string_view expected, const ReadContext& cx) {
  cx.fail(invalid_value(v, expected), v.end_offset());
}

void read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   const ReadContext& cx) {
  switch (v.kind()) {
    case Kind::UInt:
      if (v.as_uint() > max) fail_value(v, name, cx);
      out = v.as_uint();
      return;
    case Kind::NegInt:
      // A negative integer has the right type but the wrong range, so -1 for "u8" is an invalid
      // value, whereas a string or a float is an invalid type. fail_value never returns, so
      // control cannot run into the default case.
      fail_value(v, name, cx);
    default:
      fail_type(v, name, cx);
  }
}

void read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 const ReadContext& cx) {
  switch (v.kind()) {
    case Kind::UInt:
      // The comparison is made unsigned, before the cast, so a number above the signed 64-bit
      // maximum is refused instead of turning negative.
      if (v.as_uint() > static_cast<std::uint64_t>(max)) fail_value(v, name, cx);
      out = static_cast<std::int64_t>(v.as_uint());
      return;
    case Kind::NegInt:
      if (v.as_negint() < min) fail_value(v, name, cx);
      out = v.as_negint();
      return;
    default:
      fail_type(v, name, cx);
  }
}

void fail_unknown_variant(const Value& at, std::string_view text, const std::string_view* names,
                          std::size_t count, const ReadContext& cx) {
  cx.fail("unknown variant `" + std::string(text) + "`, expected " + enums::expected_list(names, count),
          at.end_offset());
}

// The returned view points into `v`, either its string or its only member's key, so `v` must stay
// unchanged while the view is in use. A name from a string is not checked against `names` here;
// EnumCodec does that when it converts the text.
std::string_view enum_name(Value& v, EnumForm form, const std::string_view* names, std::size_t count,
                           const ReadContext& cx) {
  if (v.is_string()) return v.as_string();
  if (form == EnumForm::Name) fail_type(v, "a string", cx);
  if (!v.is_object()) fail_type(v, "string or map", cx);
  Object& members = v.as_object();
  if (members.size() != 1) fail_value(v, "map with a single key", cx);
  Member& m = members.front();
  bool known = false;
  for (std::size_t i = 0; i < count && !known; ++i) known = names[i] == m.key;
  // The key is judged before its value, so a wrong name is reported at the key even when the value
  // is bad too.
  if (!known) {
    cx.fail("unknown variant `" + m.key + "`, expected " + enums::expected_list(names, count), m.key_end);
  }
  const bool unit = m.value.is_null() || (form == EnumForm::NameOrUnitMapLenient && m.value.is_object() &&
                                          m.value.as_object().empty());
  if (!unit) fail_type(m.value, "unit", cx);
  return m.key;
}

std::string slots_expecting(const RecordSlots& slots) {
  if (slots.has_expecting) return std::string(slots.expecting);
  return "struct " + std::string(slots.name);
}

// `record` must point to the type the slots were built for, because their functions cast it back
// unchecked. Fields not met in the input keep the value they had on entry.
void read_slots(Value& v, void* record, const RecordSlots& slots, const ReadContext& cx) {
  const std::size_t count = slots.count;
  auto read_one = [&](const FieldSlot& f, Value& value) {
    f.read(f.codec, value, f.member(record, f.member_pointer), cx);
  };
  if (v.is_object()) {
    // One flag per slot; slots_of refuses at compile time any table longer than kMaxFields, so
    // indexing by slot stays in range.
    std::array<bool, kMaxFields> met{};
    for (Member& m : v.as_object()) {
      std::size_t i = 0;
      while (i < count && slots.fields[i].name != m.key) ++i;
      if (i == count) continue;
      if (met[i]) cx.fail(duplicate_field(m.key), m.key_end);
      met[i] = true;
      read_one(slots.fields[i], m.value);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!met[i] && slots.fields[i].required) cx.fail(missing_field(slots.fields[i].name), v.end_offset());
    }
  } else if (v.is_array()) {
    Array& items = v.as_array();
    const std::size_t given = std::min(items.size(), count);
    for (std::size_t i = 0; i < given; ++i) read_one(slots.fields[i], items[i]);
    if (items.size() > count) {
      // Checked after the declared elements are read, so a bad element among them is reported
      // first. fail_trailing throws, which leaves the two length messages below to buffered
      // values.
      if (cx.from_text()) cx.fail_trailing(count == 0 ? 0 : items[count - 1].end_offset());
      if (slots.has_overlong) cx.fail(invalid_length(items.size(), slots.overlong), v.end_offset());
      cx.fail(invalid_length(items.size(), element_count_text(count) + " in sequence"), v.end_offset());
    }
    // Optional fields may be missing from the tail. With three fields of which only the second is
    // optional, an array of one element skips index 1 and fails at index 2 with "invalid length
    // 2", not 1.
    for (std::size_t i = given; i < count; ++i) {
      if (slots.fields[i].required) {
        cx.fail(invalid_length(i, slots_expecting(slots) + " with " + element_count_text(count)),
                v.end_offset());
      }
    }
  } else {
    fail_type(v, slots_expecting(slots), cx);
  }
}

// `first` belongs to the caller, which may already have written members such as a tag into the
// same object. It stays unchanged when every field is omitted.
void append_slots(std::string& out, const void* record, const RecordSlots& slots, bool& first) {
  // The members are only read: the table's accessors serve reading and writing alike.
  void* r = const_cast<void*>(record);
  for (std::size_t i = 0; i < slots.count; ++i) {
    const FieldSlot& f = slots.fields[i];
    const void* m = f.member(r, f.member_pointer);
    // The test comes before the comma, so an omitted field leaves no stray separator behind.
    if (f.written != nullptr && !f.written(m)) continue;
    if (!first) out += ',';
    first = false;
    // Field names are plain identifiers: no escaping needed.
    out += '"';
    out += f.name;
    out += "\":";
    f.write(f.codec, out, m);
  }
}

}  // namespace detail

void Codec<std::string>::read(Value& v, std::string& out, const ReadContext& cx) const {
  if (!v.is_string()) detail::fail_type(v, "a string", cx);
  out = std::move(v.as_string());
}

void Codec<bool>::read(Value& v, bool& out, const ReadContext& cx) const {
  if (v.kind() != Kind::Bool) detail::fail_type(v, "a boolean", cx);
  out = v.as_bool();
}

namespace {
// Integers are accepted where a float is wanted, so 3 reads as 3.0. A large one can lose its
// lowest digits in the conversion, as a double holds only 53 significant bits.
template <class F>
void read_floating(const Value& v, F& out, std::string_view name, const ReadContext& cx) {
  switch (v.kind()) {
    case Kind::UInt:
      out = static_cast<F>(v.as_uint());
      return;
    case Kind::NegInt:
      out = static_cast<F>(v.as_negint());
      return;
    case Kind::Float:
      out = static_cast<F>(v.as_float());
      return;
    default:
      detail::fail_type(v, name, cx);
  }
}
}  // namespace

// Takes any kind of value, null included, and so has no failure to report.
void Codec<Value>::read(Value& v, Value& out, const ReadContext&) const { out = std::move(v); }

void Codec<double>::read(Value& v, double& out, const ReadContext& cx) const {
  read_floating(v, out, "f64", cx);
}
void Codec<float>::read(Value& v, float& out, const ReadContext& cx) const {
  read_floating(v, out, "f32", cx);
}

void Codec<std::filesystem::path>::read(Value& v, std::filesystem::path& out, const ReadContext& cx) const {
  if (!v.is_string()) detail::fail_type(v, "path string", cx);
  out = std::filesystem::path(std::move(v.as_string()));
}

void Codec<std::filesystem::path>::write(std::string& out, const std::filesystem::path& p) const {
  const std::string& native = p.native();
  // File names may hold arbitrary bytes, but JSON text must be valid UTF-8. Checking before the
  // append means nothing of a refused path reaches `out`, though text written earlier remains
  // there.
  if (!text::is_valid_utf8(native)) throw Error("path contains invalid UTF-8 characters");
  append_string(out, native);
}

}  // namespace kelvane::json
