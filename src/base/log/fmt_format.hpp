#pragma once
// <fmt/format.h> for the sources that format into a buffer of their own
// (fmt::format_to, spdlog's loggers). fmt's engine, the function that walks a
// format string and writes each argument, is a template that its headers
// define but, unlike the rest of its compiled part, do not declare as
// instantiated elsewhere: every source calling `format_to` would compile the
// whole engine again. It is compiled once, in fmt_library.cpp; this header
// tells the sources that include it so.

#include <fmt/format.h>

FMT_BEGIN_NAMESPACE
namespace detail {
#ifndef FMT_HEADER_ONLY
extern template FMT_API void vformat_to(buffer<char>&, string_view,
                                        basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
#endif
}  // namespace detail
FMT_END_NAMESPACE
