/*
 * Checks the step that re-lays compact JSON text with two-space indents, one element or member to
 * a line and a space after each colon. Empty containers stay closed on one line, and brackets,
 * commas and colons inside strings must not be taken for structure.
 */
#include "json/pretty.hpp"

#include <gtest/gtest.h>

namespace kelvane::json {
namespace {

TEST(PrettyFromCompact, LaysOutNestedContainers) {
  struct Case {
    const char* name;
    const char* compact;
    const char* pretty;
  };
  const Case cases[] = {
      {"scalar", "5", "5"},
      {"empty containers", R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {"nested", R"({"a":[1,{"b":true}],"c":null})",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": true\n    }\n  ],\n  \"c\": null\n}"},
      {"strings keep their punctuation", R"(["a,b:{c}[d]","q\"x\\",""])",
       "[\n  \"a,b:{c}[d]\",\n  \"q\\\"x\\\\\",\n  \"\"\n]"},
      {"empty top level", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty_from_compact(c.compact), c.pretty);
  }
}

}  // namespace
}  // namespace kelvane::json
