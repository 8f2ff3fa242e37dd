#pragma once
// KELVANE_UNDER_ASAN is defined when the address sanitizer is on: g++ says so
// with __SANITIZE_ADDRESS__, clang through __has_feature.

#if defined(__SANITIZE_ADDRESS__)
#define KELVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVANE_UNDER_ASAN 1
#endif
#endif
