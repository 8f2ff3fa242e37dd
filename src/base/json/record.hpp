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
//       return field_list(field("id", &R::id),                 // required
//                         field("detail", &R::detail),         // optional: omitted when absent
//                         field("tags", &R::tags).defaulted().omit_when_empty(),
//                         field("depth", &R::depth));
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
#include <type_traits>
#include <utility>
#include <vector>

#include "enums/enum_names.hpp"
#include "json/codec_fwd.hpp"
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

// `Codec<T>`, the default codec of a type, is declared in json/codec_fwd.hpp
// and specialised below and by users.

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

namespace detail {
template <std::size_t I, class F>
struct FieldLeaf {
  F field;
};
template <class Seq, class... F>
struct FieldLeaves;
template <std::size_t... I, class... F>
struct FieldLeaves<std::index_sequence<I...>, F...> : FieldLeaf<I, F>... {};
template <std::size_t I, class F>
constexpr const F& field_at(const FieldLeaf<I, F>& leaf) {
  return leaf.field;
}
}  // namespace detail

/// The fields of a record in declaration order, as `fields()` returns them.
/// A plain aggregate rather than a `std::tuple`: every unit that includes a
/// record's header builds its table, and a tuple's constructors cost far
/// more to compile.
template <class... F>
struct FieldList : detail::FieldLeaves<std::index_sequence_for<F...>, F...> {
  static constexpr std::size_t size = sizeof...(F);
};

template <class... F>
constexpr FieldList<F...> field_list(F... fields) {
  return {{{fields}...}};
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
  void read(Value& v, Value& out, const ReadContext& cx) const;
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

// The reader and writer of every record are the two functions in record.cpp;
// a record contributes only a constant table of its fields. Each entry names
// the code that reads, writes and tests its member, and that code is
// instantiated once per codec and member type, not once per field of every
// record, which keeps the units that read or write records cheap to compile.
struct FieldSlot {
  std::string_view name;
  bool required;
  /// Where the member is inside a record: `member(record, member_pointer)`.
  /// One accessor serves every member of a type in a record, the member
  /// pointer saying which.
  void* (*member)(void* record, const void* member_pointer);
  const void* member_pointer;
  /// Whether the member is written; null: always.
  bool (*written)(const void* member);
  const void* codec;
  void (*read)(const void* codec, Value& v, void* member, const ReadContext& cx);
  void (*write)(const void* codec, std::string& out, const void* member);
};

/// The most fields a record may declare.
inline constexpr std::size_t kMaxFields = 64;

struct RecordSlots {
  const FieldSlot* fields;
  std::size_t count;
  std::string_view name;
  /// Replaces "struct <name>" in messages when `has_expecting`.
  std::string_view expecting;
  bool has_expecting;
  /// Replaces "M elements in sequence" when `has_overlong`.
  std::string_view overlong;
  bool has_overlong;
};

void read_slots(Value& v, void* record, const RecordSlots& slots, const ReadContext& cx);
void append_slots(std::string& out, const void* record, const RecordSlots& slots, bool& first);
std::string slots_expecting(const RecordSlots& slots);

template <class T>
inline constexpr auto kFieldsOf = RecordTraits<T>::fields();

template <class T, class M>
void* member_at(void* record, const void* member_pointer) {
  return &(static_cast<T*>(record)->*(*static_cast<M T::*const*>(member_pointer)));
}

template <class M>
bool has_value_at(const void* member) {
  return static_cast<const M*>(member)->has_value();
}

template <class M>
bool not_empty_at(const void* member) {
  return !static_cast<const M*>(member)->empty();
}

template <class C, class M>
void read_with(const void* codec, Value& v, void* member, const ReadContext& cx) {
  static_cast<const C*>(codec)->read(v, *static_cast<M*>(member), cx);
}

template <class C, class M>
void write_with(const void* codec, std::string& out, const void* member) {
  static_cast<const C*>(codec)->write(out, *static_cast<const M*>(member));
}

template <class F>
constexpr bool (*written_test(const F& f))(const void*) {
  using M = typename F::member_type;
  if (f.write_rule == WriteRule::OmitWhenAbsent) {
    if constexpr (is_optional<M>::value) return &has_value_at<M>;
  } else if (f.write_rule == WriteRule::OmitWhenEmpty) {
    if constexpr (requires(const M& m) { m.empty(); }) {
      return &not_empty_at<M>;
    } else if constexpr (is_optional<M>::value) {
      return &has_value_at<M>;
    }
  }
  return nullptr;
}

// Reading and writing have a table each, so that a record is read only with
// codecs that can read and written only with codecs that can write.
enum class SlotUse : std::uint8_t { Read, Write };

template <class T, std::size_t I, SlotUse U>
constexpr FieldSlot slot_of() {
  constexpr const auto& f = field_at<I>(kFieldsOf<T>);
  using F = std::remove_cvref_t<decltype(f)>;
  using C = decltype(F::codec);
  using M = typename F::member_type;
  FieldSlot slot{
      f.name, f.presence == Presence::Required, &member_at<T, M>, &f.member, nullptr, &f.codec, nullptr,
      nullptr};
  if constexpr (U == SlotUse::Read) {
    slot.read = &read_with<C, M>;
  } else {
    slot.written = written_test(f);
    slot.write = &write_with<C, M>;
  }
  return slot;
}

template <class T, SlotUse U, std::size_t... I>
constexpr std::array<FieldSlot, sizeof...(I)> slots_of(std::index_sequence<I...>) {
  static_assert(sizeof...(I) <= kMaxFields, "too many fields for one record");
  return {slot_of<T, I, U>()...};
}

template <class T, SlotUse U>
inline constexpr auto kFieldSlotsOf =
    slots_of<T, U>(std::make_index_sequence<std::remove_cvref_t<decltype(kFieldsOf<T>)>::size>{});

template <class T, SlotUse U>
constexpr RecordSlots record_slots() {
  constexpr const auto& fields = kFieldSlotsOf<T, U>;
  RecordSlots r{fields.data(), fields.size(), RecordTraits<T>::name, {}, false, {}, false};
  if constexpr (requires { RecordTraits<T>::expecting; }) {
    r.expecting = RecordTraits<T>::expecting;
    r.has_expecting = true;
  }
  if constexpr (requires { RecordTraits<T>::overlong; }) {
    r.overlong = RecordTraits<T>::overlong;
    r.has_overlong = true;
  } else if constexpr (requires { T::json_overlong; }) {
    r.overlong = T::json_overlong;
    r.has_overlong = true;
  }
  return r;
}

template <class T, SlotUse U>
inline constexpr RecordSlots kRecordSlotsOf = record_slots<T, U>();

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
  detail::read_slots(v, &out, detail::kRecordSlotsOf<T, detail::SlotUse::Read>, cx);
}

template <Record T>
void append_members(std::string& out, const T& value, bool& first) {
  detail::append_slots(out, &value, detail::kRecordSlotsOf<T, detail::SlotUse::Write>, first);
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
