#pragma once
// Internally tagged records: an object whose tag member ("kind") names the
// variant, the other members being that variant's fields; or an array whose
// first element is the tag and whose other elements are the fields by
// position.
//
//   {"kind":"user_message","at":"...","content":"hi"}
//   ["user_message","...","hi"]
//
// Reading takes the tag out and hands over the body (the object without its
// tag member, or the array without its first element), which the variant's
// record reader then reads (`read_record<Body>(std::move(body))`).
// Failures of the tag: "missing field `kind`" (also for an empty array),
// "duplicate field `kind`", "invalid type: D, expected variant identifier",
// "unknown variant `x`, expected ...", and for any other top-level value
// "invalid type: D, expected <expecting>".
//
// For `std::variant<A, B, ...>` of records, specialise `TaggedTraits` and
// the variant gets a codec that reads and writes this form:
//
//   template <> struct kelvane::json::TaggedTraits<Shape> {
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::array<std::string_view, 2> names{"circle", "square"};
//     static constexpr std::string_view expecting = "internally tagged enum Shape";
//   };

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.hpp"

namespace kelvane::json {

struct TagSpec {
  std::string_view key;           // "kind"
  const std::string_view* names;  // variant names in declared order
  std::size_t count;
  std::string_view expecting;  // for a top-level value of another type
};

struct TaggedBody {
  std::size_t index = 0;  // position of the variant's name in `names`
  Value body;
};

/// Parses `text`, judging the tag as soon as it is read, so that a tag fault
/// is reported (with its position) even when the rest of the text is
/// damaged. Errors carry " at line L column C".
TaggedBody parse_tagged(std::string_view text, const TagSpec& spec, std::size_t max_depth = kMaxDepth);

/// Takes the tag out of an already buffered value (consumed); errors carry no
/// position unless `cx` reads text.
TaggedBody split_tagged(Value&& value, const TagSpec& spec, const ReadContext& cx = ReadContext());

/// Appends `{"<key>":"<name>",<members of record>}`.
template <Record T>
void append_tagged(std::string& out, std::string_view key, std::string_view name, const T& record) {
  out += '{';
  append_string(out, key);
  out += ':';
  append_string(out, name);
  bool first = false;
  append_members(out, record, first);
  out += '}';
}

/// Tag names and messages of a `std::variant` of records.
template <class V>
struct TaggedTraits;

template <class V>
concept TaggedVariant = requires {
  TaggedTraits<V>::names;
};

template <class... Alts>
requires TaggedVariant<std::variant<Alts...>>
struct Codec<std::variant<Alts...>> {
  using V = std::variant<Alts...>;
  static_assert(TaggedTraits<V>::names.size() == sizeof...(Alts), "one tag name per alternative");

  static TagSpec spec() {
    return {TaggedTraits<V>::tag, TaggedTraits<V>::names.data(), sizeof...(Alts), TaggedTraits<V>::expecting};
  }

  void read(Value& v, V& out, const ReadContext& cx) const {
    TaggedBody tb = split_tagged(std::move(v), spec(), cx);
    read_alternative(tb, out, cx, std::index_sequence_for<Alts...>{});
  }

  void write(std::string& out, const V& v) const {
    std::visit(
        [&](const auto& alt) {
          append_tagged(out, TaggedTraits<V>::tag, TaggedTraits<V>::names[v.index()], alt);
        },
        v);
  }

 private:
  template <std::size_t... I>
  static void read_alternative(TaggedBody& tb, V& out, const ReadContext& cx, std::index_sequence<I...>) {
    (void)((tb.index == I ? (read_into(tb.body, out.template emplace<I>(), cx), true) : false) || ...);
  }
};

}  // namespace kelvane::json
