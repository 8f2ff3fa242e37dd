#pragma once
// Field codec for enumerations in files this program writes (repo profiles,
// context handle files): read as `EnumCodec` does (a name, or an object whose
// single key is the name and whose value is null), except that a value that
// is neither a string nor an object is refused, when reading text, with the
// reader's syntax message "expected value" and its position, as a damaged
// file deserves. Read from a buffered value it behaves as `EnumCodec`.

#include "json/record.hpp"

namespace kelvane::json {

template <class E>
struct TextEnumCodec {
  void read(Value& v, E& out, const ReadContext& cx) const {
    if (cx.from_text() && !v.is_string() && !v.is_object()) cx.fail("expected value", v.end_offset());
    EnumCodec<E>{}.read(v, out, cx);
  }
  void write(std::string& out, E e) const { EnumCodec<E>{}.write(out, e); }
};

}  // namespace kelvane::json
