/*
 * Nested with_context calls, os_error and panic each throw, and the catch blocks inspect what
 * arrives: the chain of texts, the joined full text and the attached markers. Every with_context
 * passed on the way out puts one text in front, so the innermost message stays the root cause and
 * what() is the outermost context.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "error/panic.hpp"

namespace kelvane {
namespace {

struct StatusMarker : ErrorMarker {
  explicit StatusMarker(int s) : status(s) {}
  int status;
};

TEST(Error, ContextChainsOutermostFirstAndKeepsMarkers) {
  try {
    with_context("resolve config", [] {
      // This context is a callable that builds its text, while the outer one is a plain string;
      // each must add exactly one link to the chain.
      with_context([] { return std::string("read /x/config.toml"); },
                   [] { throw Error("bad key", StatusMarker(404)); });
    });
    FAIL() << "no error";
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 3u);
    EXPECT_STREQ(e.what(), "resolve config");
    EXPECT_EQ(e.root_cause(), "bad key");
    EXPECT_EQ(e.full_text(), "resolve config: read /x/config.toml: bad key");
    ASSERT_NE(e.find<StatusMarker>(), nullptr);
    EXPECT_EQ(e.find<StatusMarker>()->status, 404);
    EXPECT_EQ(e.find<FriendlyMessageError>(), nullptr);
  }
}

TEST(Error, ForeignExceptionsBecomeErrorsAndValuesPassThrough) {
  EXPECT_EQ(with_context("step", [] { return 7; }), 7);
  try {
    with_context("step", [] { throw std::runtime_error("boom"); });
  } catch (const Error& e) {
    EXPECT_EQ(e.full_text(), "step: boom");
  }
}

TEST(Error, OsErrorNamesTheCallAndKeepsErrno) {
  const Error e = os_error("open /nope", ENOENT);
  EXPECT_EQ(e.full_text(), "open /nope: No such file or directory");
  ASSERT_NE(e.find<OsErrorMarker>(), nullptr);
  EXPECT_EQ(e.find<OsErrorMarker>()->errnum, ENOENT);
}

// Also where std::source_location is missing (clang 14 with libstdc++ 12).
TEST(Panic, CarriesTheCallersFileAndLine) {
  int line = 0;
  try {
    // The panic call has to stay on the very next line: __LINE__ + 1 is what its recorded location
    // is compared with.
    line = __LINE__ + 1;
    panic("broken");
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "broken");
    EXPECT_EQ(std::string_view(p.location().file_name()), __FILE__);
    EXPECT_EQ(p.location().line(), static_cast<unsigned>(line));
    return;
  }
  ADD_FAILURE() << "no Panic";
}

}  // namespace
}  // namespace kelvane
