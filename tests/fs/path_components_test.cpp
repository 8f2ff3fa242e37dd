/*
 * Pins down how the path helpers split, compare and shorten paths as text alone; the tests touch
 * no file system.
 */
#include "fs/path_components.hpp"

#include <gtest/gtest.h>

namespace kelvane::fs {
namespace {

std::vector<std::string> names(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& c : path_components(path)) out.emplace_back(c.name);
  return out;
}

TEST(PathComponents, SeparatorsAndDotsAsTheToolsReadThem) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names("/a//b/"), (V{"/", "a", "b"}));
  EXPECT_EQ(names("a/./b/."), (V{"a", "b"}));
  // A "." is kept only at the front, and ".." is never folded into the name before it.
  EXPECT_EQ(names("./a"), (V{".", "a"}));
  EXPECT_EQ(names("a/../b"), (V{"a", "..", "b"}));
  EXPECT_EQ(names(""), V{});

  EXPECT_TRUE(path_starts_with("/ws/src/a", "/ws"));
  EXPECT_TRUE(path_starts_with("/ws/", "/ws"));
  // Prefixes match by whole components: "ws2" is not "ws", though the characters of "/ws" do begin
  // the path.
  EXPECT_FALSE(path_starts_with("/ws2/a", "/ws"));
  EXPECT_FALSE(path_starts_with("ws/a", "/ws"));
  EXPECT_EQ(path_after_prefix("/ws//src/a/", "/ws/"), "src/a");
  EXPECT_EQ(path_after_prefix("/ws", "/ws"), "");
  EXPECT_FALSE(path_after_prefix("/w", "/ws").has_value());

  EXPECT_EQ(last_name("/a/b/"), "b");
  EXPECT_FALSE(last_name("a/..").has_value());
  EXPECT_FALSE(last_name("/").has_value());
  EXPECT_FALSE(last_name("").has_value());
  EXPECT_EQ(parent_path("/a"), std::filesystem::path("/"));
  // An empty parent and no parent differ: "a" gives an empty path, "/" gives nothing.
  EXPECT_EQ(parent_path("a"), std::filesystem::path());
  EXPECT_EQ(parent_path("a/b//"), std::filesystem::path("a"));
  EXPECT_FALSE(parent_path("/").has_value());
}

}  // namespace
}  // namespace kelvane::fs
