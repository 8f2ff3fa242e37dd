#pragma once
// Strict JSON records: one field table per record serves both the reader and
// the compact writer.
//
// Declaring a record (in the record's own header):
//
//   struct ToolCallRecord {
//     std::string id;
//     std::optional<std::string> detail;
//     std::vector<std::string> tags;
//     std::uint8_t depth = 0;
//   };
//   template <>
//   struct kelvane::json::RecordTraits<session::ToolCallRecord> {
//     static constexpr std::string_view name = "ToolCallRecord";  // "struct ToolCallRecord"
//     static constexpr auto fields() {
//       using R = session::ToolCallRecord;
//       return std::make_tuple(field("id", &R::id),                 // required
//                              field("detail", &R::detail),         // optional: omitted when absent
//                              field("tags", &R::tags).defaulted().omit_when_empty(),
//                              field("depth", &R::depth));
//     }
//   };
//
// (Or give the record `static constexpr std::string_view json_name` and
// `static constexpr auto json_fields()` members instead of a specialisation.)
//
//   auto rec = json::read_record<ToolCallRecord>(R"({"id":"a","depth":3})");
//   std::string text = json::write_record(rec);   // {"id":"a","depth":3}
//
// Reading rules: keys in any order; undeclared keys skipped unread; a
// declared key twice fails with "duplicate field `k`" at the second one,
// before its value is read; each value is read when met, and only after the
// last member is the first missing required field (declaration order)
// reported as "missing field `k`"; null means absent only for
// `std::optional` fields; an array of the values in declaration order is
// accepted in place of the object (too short: "invalid length N, expected
// struct X with M elements", N the position of the first missing required
// field; too long: "invalid length N, expected M elements in sequence", or
// the record's own `json_overlong` expectation, or "trailing characters"
// when reading text); anything else fails with
// "invalid type: D, expected struct X". A list fails on its first bad
// element. Errors are `ReadError`s; reading text adds " at line L column C".
//
// Field kinds: `field(name, &R::m)` is required, except that a
// `std::optional` member may be missing (and is left out when writing if
// absent). `.defaulted()`: may be missing, keeps the member's default value.
// `.omit_when_empty()`: not written when empty (lists, strings).
// `.write_null()`: an absent optional is written as null instead of left out.
// A third argument gives a codec for one field (custom reading/writing):
// `field("byte_size", &R::byte_size, IntCodec<std::uint64_t>{"usize"})`.
//
// Value codecs: std::string ("a string"), bool ("a boolean"), integers with
// range checks ("u8".."u64", "i8".."i64"), float ("f32", written shortest as
// a float) and double ("f64"), std::optional<T>, std::vector<T> ("a
// sequence"), std::filesystem::path ("path string"), enumerations with
// `enums::EnumNames` (see `EnumCodec`), nested records, `json::Value`
// (as is), and nlohmann::json held as data (json/nlohmann_bridge.hpp), or
// behind `json::Data` (json/data.hpp) in a record whose header should not
// parse the whole library.
// A codec is any type with
//   void read(Value& v, T& out, const ReadContext& cx) const;   // may move from v
//   void write(std::string& out, const T& value) const;
// Specialise `Codec<T>` to give a type its default codec.
//
// Other entry points: `parse` (json/parse.hpp) gives the buffered value of a
// text; `from_nlohmann` (json/nlohmann_bridge.hpp) that of an already parsed
// value, to hand to `read_record<T>(std::move(value))`; json/tagged.hpp reads
// and writes records tagged by a "kind" member.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "enums/enum_names.hpp"
#include "json/data.hpp"
#include "json/parse.hpp"
#include "json/read_error.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace kelvane::json {

// --- Interface ---

/// How a record reader reports failures: with positions (reading text) or
/// bare (reading a buffered value).
class ReadContext {
 public:
  ReadContext() = default;
  explicit ReadContext(std::string_view text) : text_(text), from_text_(true) {}

  bool from_text() const { return from_text_; }
  /// Throws a `ReadError` with `message`, plus the position of `offset` when
  /// reading text.
  [[noreturn]] void fail(std::string message, std::uint32_t offset) const;
  /// Text only: "trailing characters" at the element that follows `end`
  /// (the end of the last element a record takes from an array).
  [[noreturn]] void fail_trailing(std::uint32_t end) const;

 private:
  std::string_view text_;
  bool from_text_ = false;
};

/// The default codec of a type; specialised below and by users.
template <class T, class = void>
struct Codec;

/// Field table of a record `T`: `name` and `fields()`, optionally
/// `expecting` to replace "struct <name>" in messages and `overlong` to
/// replace "M elements in sequence" when an array has too many elements. By
/// default taken from `T::json_name` and `T::json_fields()` (and
/// `T::json_overlong` when there is one).
template <class T>
struct RecordTraits;

template <class T>
requires requires { T::json_fields(); }
struct RecordTraits<T> {
  static constexpr std::string_view name = T::json_name;
  static constexpr auto fields() { return T::json_fields(); }
};

template <class T>
concept Record = requires {
  RecordTraits<T>::fields();
};

enum class Presence : std::uint8_t { Required, MayBeMissing };
enum class WriteRule : std::uint8_t { Always, OmitWhenAbsent, OmitWhenEmpty };

template <class R, class M, class C>
struct Field {
  using record_type = R;
  using member_type = M;

  std::string_view name;
  M R::*member;
  C codec;
  Presence presence;
  WriteRule write_rule;

  /// May be missing; the member then keeps the value it was built with.
  constexpr Field defaulted() const {
    Field f = *this;
    f.presence = Presence::MayBeMissing;
    return f;
  }
  /// Must be present even though it is optional (null still reads as absent).
  constexpr Field required() const {
    Field f = *this;
    f.presence = Presence::Required;
    return f;
  }
  /// Not written when `empty()`.
  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.write_rule = WriteRule::OmitWhenEmpty;
    return f;
  }
  /// Always written; an absent optional is written as null.
  constexpr Field write_null() const {
    Field f = *this;
    f.write_rule = WriteRule::Always;
    return f;
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class M, class C = Codec<M>>
constexpr Field<R, M, C> field(std::string_view name, M R::*member, C codec = C{}) {
  if constexpr (is_optional<M>::value) {
    return {name, member, codec, Presence::MayBeMissing, WriteRule::OmitWhenAbsent};
  } else {
    return {name, member, codec, Presence::Required, WriteRule::Always};
  }
}

/// Reads a `T` from JSON text (the whole text: one value and white space).
template <class T>
T read_record(std::string_view text);
/// Reads a `T` from a buffered value, which it consumes (moves strings out
/// of); messages carry no position.
template <class T, class V>
requires std::same_as<std::remove_cvref_t<V>, Value> &&(!std::is_const_v<std::remove_reference_t<V>>)T
    read_record(V&& value);
/// Reads `value` into `out` with the codec of `T`.
template <class T>
void read_into(Value& value, T& out, const ReadContext& cx);

/// The compact JSON text of `value`.
template <class T>
std::string write_record(const T& value);
/// Appends the compact JSON text of `value` to `out`.
template <class T>
void append_record(std::string& out, const T& value);
/// Appends the members of record `value` ("k":v,...) without braces;
/// `first` says whether nothing precedes them in the object and is updated.
/// For tagged records: `{"kind":"x",` + members + `}`.
template <Record T>
void append_members(std::string& out, const T& value, bool& first);

/// The "struct X" text of record `T` in messages.
template <Record T>
std::string record_expecting();

// --- Codecs ---

/// Which JSON forms an enumeration value is read from. Always written as
/// its name.
enum class EnumForm : std::uint8_t {
  /// A string only; anything else: "invalid type: D, expected a string".
  Name,
  /// A string, or an object with one member whose key is the name and
  /// whose value is null.
  NameOrUnitMap,
  /// As `NameOrUnitMap`, also accepting an empty object as the value.
  NameOrUnitMapLenient,
};

namespace detail {

std::string element_count_text(std::size_t n);  // "3 elements", "1 element"
[[noreturn]] void fail_type(const Value& v, std::string_view expected, const ReadContext& cx);
[[noreturn]] void fail_value(const Value& v, std::string_view expected, const ReadContext& cx);
void read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   const ReadContext& cx);
void read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 const ReadContext& cx);
/// For enum readers: the name text out of a string or single-key map.
/// Returns the name; `names` lists the accepted names for messages.
std::string_view enum_name(Value& v, EnumForm form, const std::string_view* names, std::size_t count,
                           const ReadContext& cx);
[[noreturn]] void fail_unknown_variant(const Value& at, std::string_view text, const std::string_view* names,
                                       std::size_t count, const ReadContext& cx);

}  // namespace detail

template <>
struct Codec<std::string> {
  void read(Value& v, std::string& out, const ReadContext& cx) const;
  void write(std::string& out, const std::string& s) const { append_string(out, s); }
};

template <>
struct Codec<bool> {
  void read(Value& v, bool& out, const ReadContext& cx) const;
  void write(std::string& out, bool b) const { append_bool(out, b); }
};

template <class I>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

/// Integers of type `I`; `type_name` names the type in messages ("usize"
/// for a pointer-sized count).
template <class I>
struct IntCodec {
  std::string_view type_name = integer_type_name<I>();
  void read(Value& v, I& out, const ReadContext& cx) const;
  void write(std::string& out, I i) const {
    if constexpr (std::is_signed_v<I>) {
      append_int(out, i);
    } else {
      append_uint(out, i);
    }
  }
};

template <class I>
struct Codec<I,
             std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>>
    : IntCodec<I> {};

template <>
struct Codec<double> {
  void read(Value& v, double& out, const ReadContext& cx) const;
  void write(std::string& out, double d) const { append_double(out, d); }
};

template <>
struct Codec<float> {
  void read(Value& v, float& out, const ReadContext& cx) const;
  void write(std::string& out, float f) const { append_float(out, f); }
};

template <>
struct Codec<Value> {
  void read(Value& v, Value& out, const ReadContext&) const { out = std::move(v); }
  void write(std::string& out, const Value& v) const { append_value(out, v); }
};

/// A JSON value held as data (any value, null included; repeated keys
/// collapse, the later winning). See json/nlohmann_bridge.hpp.
template <>
struct Codec<nlohmann::json> {
  void read(Value& v, nlohmann::json& out, const ReadContext& cx) const;
  void write(std::string& out, const nlohmann::json& j) const;
};

/// The same for a value held in a `Data`.
template <>
struct Codec<Data> {
  void read(Value& v, Data& out, const ReadContext& cx) const;
  void write(std::string& out, const Data& d) const;
};

template <>
struct Codec<std::filesystem::path> {
  void read(Value& v, std::filesystem::path& out, const ReadContext& cx) const;
  /// Fails with "path contains invalid UTF-8 characters".
  void write(std::string& out, const std::filesystem::path& p) const;
};

/// Optional values: null reads as absent; an absent value writes null (the
/// field rules decide whether it is written at all).
template <class T, class C = Codec<T>>
struct OptionalCodec {
  C inner{};
  void read(Value& v, std::optional<T>& out, const ReadContext& cx) const {
    if (v.is_null()) {
      out.reset();
      return;
    }
    out.emplace();
    inner.read(v, *out, cx);
  }
  void write(std::string& out, const std::optional<T>& o) const {
    if (o) {
      inner.write(out, *o);
    } else {
      append_null(out);
    }
  }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

/// Lists: a JSON array ("a sequence"), failing on the first bad element.
template <class T, class C = Codec<T>>
struct VectorCodec {
  C inner{};
  void read(Value& v, std::vector<T>& out, const ReadContext& cx) const;
  void write(std::string& out, const std::vector<T>& list) const {
    out += '[';
    bool first = true;
    for (const auto& e : list) {
      if (!first) out += ',';
      first = false;
      inner.write(out, e);
    }
    out += ']';
  }
};
template <class T>
struct Codec<std::vector<T>> : VectorCodec<T> {};

template <class E, EnumForm F = EnumForm::NameOrUnitMap>
struct EnumCodec {
  void read(Value& v, E& out, const ReadContext& cx) const;
  void write(std::string& out, E e) const { append_string(out, enums::to_string(e)); }
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  enums::EnumNames<E>::names;
};

template <class E>
struct Codec<E, std::enable_if_t<NamedEnum<E>>> : EnumCodec<E> {};

/// Nested records.
template <class T>
struct Codec<T, std::enable_if_t<Record<T>>> {
  void read(Value& v, T& out, const ReadContext& cx) const;
  void write(std::string& out, const T& value) const {
    out += '{';
    bool first = true;
    append_members(out, value, first);
    out += '}';
  }
};

// --- Inline implementations ---

namespace detail {

template <class T>
constexpr auto fields_of() {
  return RecordTraits<T>::fields();
}

template <class F, class M>
bool should_write(const F& f, const M& m) {
  if (f.write_rule == WriteRule::OmitWhenAbsent) {
    if constexpr (is_optional<M>::value) return m.has_value();
  } else if (f.write_rule == WriteRule::OmitWhenEmpty) {
    if constexpr (requires { m.empty(); }) {
      return !m.empty();
    } else if constexpr (is_optional<M>::value) {
      return m.has_value();
    }
  }
  return true;
}

template <class T, std::size_t... I>
std::size_t find_field(std::string_view key, std::index_sequence<I...>) {
  static constexpr auto kFields = fields_of<T>();
  std::size_t found = sizeof...(I);
  (void)((key == std::get<I>(kFields).name ? (found = I, true) : false) || ...);
  return found;
}

template <class T, std::size_t... I>
void read_field(std::size_t index, Value& v, T& out, const ReadContext& cx, std::index_sequence<I...>) {
  static constexpr auto kFields = fields_of<T>();
  (void)((index == I ? (std::get<I>(kFields).codec.read(v, out.*(std::get<I>(kFields).member), cx), true)
                     : false) ||
         ...);
}

template <class T, std::size_t... I>
constexpr std::array<bool, sizeof...(I)> required_flags(std::index_sequence<I...>) {
  constexpr auto kFields = fields_of<T>();
  return {(std::get<I>(kFields).presence == Presence::Required)...};
}

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_names(std::index_sequence<I...>) {
  constexpr auto kFields = fields_of<T>();
  return {std::get<I>(kFields).name...};
}

}  // namespace detail

template <Record T>
std::string record_expecting() {
  if constexpr (requires { RecordTraits<T>::expecting; }) {
    return std::string(RecordTraits<T>::expecting);
  } else {
    return "struct " + std::string(RecordTraits<T>::name);
  }
}

template <class T>
void Codec<T, std::enable_if_t<Record<T>>>::read(Value& v, T& out, const ReadContext& cx) const {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(detail::fields_of<T>())>;
  using Seq = std::make_index_sequence<kCount>;
  static constexpr auto kRequired = detail::required_flags<T>(Seq{});
  static constexpr auto kNames = detail::field_names<T>(Seq{});
  if (v.is_object()) {
    std::array<bool, kCount> met{};
    for (Member& m : v.as_object()) {
      const std::size_t i = detail::find_field<T>(m.key, Seq{});
      if (i == kCount) continue;
      if (met[i]) cx.fail(duplicate_field(m.key), m.key_end);
      met[i] = true;
      detail::read_field<T>(i, m.value, out, cx, Seq{});
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!met[i] && kRequired[i]) cx.fail(missing_field(kNames[i]), v.end_offset());
    }
  } else if (v.is_array()) {
    Array& items = v.as_array();
    const std::size_t given = items.size() < kCount ? items.size() : kCount;
    for (std::size_t i = 0; i < given; ++i) detail::read_field<T>(i, items[i], out, cx, Seq{});
    if (items.size() > kCount) {
      if (cx.from_text()) cx.fail_trailing(items[kCount - 1].end_offset());
      if constexpr (requires { RecordTraits<T>::overlong; }) {
        cx.fail(invalid_length(items.size(), RecordTraits<T>::overlong), v.end_offset());
      } else if constexpr (requires { T::json_overlong; }) {
        cx.fail(invalid_length(items.size(), T::json_overlong), v.end_offset());
      } else {
        cx.fail(invalid_length(items.size(), detail::element_count_text(kCount) + " in sequence"),
                v.end_offset());
      }
    }
    for (std::size_t i = given; i < kCount; ++i) {
      if (kRequired[i]) {
        cx.fail(invalid_length(i, record_expecting<T>() + " with " + detail::element_count_text(kCount)),
                v.end_offset());
      }
    }
  } else {
    detail::fail_type(v, record_expecting<T>(), cx);
  }
}

template <Record T>
void append_members(std::string& out, const T& value, bool& first) {
  static constexpr auto kFields = detail::fields_of<T>();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& m = value.*(fd.member);
          if (!detail::should_write(fd, m)) return;
          if (!first) out += ',';
          first = false;
          // Field names are plain identifiers: no escaping needed.
          out += '"';
          out += fd.name;
          out += "\":";
          fd.codec.write(out, m);
        };
        (one(f), ...);
      },
      kFields);
}

template <class I>
void IntCodec<I>::read(Value& v, I& out, const ReadContext& cx) const {
  if constexpr (std::is_signed_v<I>) {
    std::int64_t x = 0;
    detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), type_name, x, cx);
    out = static_cast<I>(x);
  } else {
    std::uint64_t x = 0;
    detail::read_unsigned(v, std::numeric_limits<I>::max(), type_name, x, cx);
    out = static_cast<I>(x);
  }
}

template <class T, class C>
void VectorCodec<T, C>::read(Value& v, std::vector<T>& out, const ReadContext& cx) const {
  if (!v.is_array()) detail::fail_type(v, "a sequence", cx);
  Array& items = v.as_array();
  out.clear();
  out.reserve(items.size());
  for (Value& e : items) {
    out.emplace_back();
    inner.read(e, out.back(), cx);
  }
}

template <class E, EnumForm F>
void EnumCodec<E, F>::read(Value& v, E& out, const ReadContext& cx) const {
  const auto& names = enums::EnumNames<E>::names;
  const std::string_view text = detail::enum_name(v, F, names.data(), names.size(), cx);
  const auto found = enums::from_string<E>(text);
  if (!found) detail::fail_unknown_variant(v, text, names.data(), names.size(), cx);
  out = *found;
}

template <class T>
void read_into(Value& value, T& out, const ReadContext& cx) {
  Codec<T>{}.read(value, out, cx);
}

template <class T>
T read_record(std::string_view text) {
  Value v = parse(text);
  T out{};
  read_into(v, out, ReadContext(text));
  return out;
}

template <class T, class V>
requires std::same_as<std::remove_cvref_t<V>, Value> &&(!std::is_const_v<std::remove_reference_t<V>>)T
    read_record(V&& value) {
  T out{};
  read_into(value, out, ReadContext());
  return out;
}

template <class T>
void append_record(std::string& out, const T& value) {
  Codec<T>{}.write(out, value);
}

template <class T>
std::string write_record(const T& value) {
  std::string out;
  out.reserve(128);
  append_record(out, value);
  return out;
}

}  // namespace kelvane::json
