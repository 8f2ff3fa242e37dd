/*
 * Checks the client's URL helpers against fixed tables: escaping text for a path or query,
 * comparing origins, and resolving a reference against a base.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace kelvane::http {
namespace {

// Dots are kept as a rule, but a segment that is just "." or ".." is escaped, since URL handling
// would otherwise drop it or climb a level.
TEST(EncodePathSegment, KeepsOnlyUnreservedBytes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0123abcdef", "0123abcdef"},
      {"3f2a-Uuid_v1.2~x", "3f2a-Uuid_v1.2~x"},
      {"a/b c", "a%2Fb%20c"},
      {"?#%&=+", "%3F%23%25%26%3D%2B"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"..a", "..a"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_path_segment(c.in), c.out);
  }
  EXPECT_EQ(encode_query_component(".."), "..");
  EXPECT_EQ(encode_query_component("p 1&x"), "p%201%26x");
}

// A missing port counts as the scheme's own, 80 or 443, and letter case in the host is ignored.
// Hosts are compared as text: "localhost" differs from 127.0.0.1.
TEST(Origins, SameSchemeHostAndPortOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b?x=1", true},
      {"https://api.example.com/v1", "https://API.example.com:443/v2", true},
      {"http://example.com/", "http://example.com:80/x", true},
      {"https://example.com/", "http://example.com/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
      {"http://127.0.0.1:8080/", "http://localhost:8080/", false},
      {"https://example.com/", "https://example.com.evil.net/", false},
      {"https://example.com/", "not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_origin(c.a, c.b), c.same);
  }
}

TEST(ResolveUrl, RelativeAndAbsoluteReferences) {
  EXPECT_EQ(resolve_url("http://h:1/v1/a?q=1", "/v2/b"), "http://h:1/v2/b");
  // A relative reference replaces what follows the last '/' of the base path.
  EXPECT_EQ(resolve_url("http://h:1/v1/a", "b"), "http://h:1/v1/b");
  EXPECT_EQ(resolve_url("http://h:1/v1/a", "https://other/x"), "https://other/x");
  EXPECT_FALSE(resolve_url("nonsense", "/x"));
}

}  // namespace
}  // namespace kelvane::http
