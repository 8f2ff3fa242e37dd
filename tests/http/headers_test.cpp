/*
 * Checks that header lookup ignores letter case and that setting a name replaces all its entries.
 */
#include "http/headers.hpp"

#include <gtest/gtest.h>

namespace kelvane::http {
namespace {

TEST(Headers, NamesMatchWithoutCaseAndKeepOrder) {
  Headers h{{"X-Request-Id", "a"}, {"Set-Cookie", "1"}, {"set-cookie", "2"}};
  EXPECT_EQ(h.find("x-request-id"), "a");
  EXPECT_EQ(h.find("X-REQUEST-ID"), "a");
  // Part of a stored name is no match.
  EXPECT_FALSE(h.find("x-request"));
  EXPECT_EQ(h.find_all("SET-COOKIE"), (std::vector<std::string_view>{"1", "2"}));

  h.set("set-cookie", "3");
  EXPECT_EQ(h.find_all("Set-Cookie"), (std::vector<std::string_view>{"3"}));
  h.remove("x-REQUEST-id");
  EXPECT_FALSE(h.contains("x-request-id"));
  // Three entries, less one merged, less one removed.
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace kelvane::http
