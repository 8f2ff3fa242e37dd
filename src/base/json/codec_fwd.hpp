#pragma once
// The name of the default record codec without the record layer, so that a
// header can declare a type's own codec (and so make sure nobody uses the
// generic one for it) without compiling json/record.hpp.

namespace kelvane::json {

/// The default codec of a type; specialised in json/record.hpp and by users.
template <class T, class = void>
struct Codec;

}  // namespace kelvane::json
