#pragma once
// Catching the error a call under test must throw.

#include <gtest/gtest.h>

#include "error/error.hpp"

namespace kelvane::testing {

/// The `Error` that `f` throws; fails the test (and returns an empty-handed
/// "no error") when `f` returns normally.
template <class F>
Error error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return Error("no error");
}

}  // namespace kelvane::testing
