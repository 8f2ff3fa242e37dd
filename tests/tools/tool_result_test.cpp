#include "tools/tool_result.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/tool_executor.hpp"

namespace kelvane::tools {
namespace {

TEST(ToolResult, DenialListsKeysInByteOrderAtEveryLevel) {
  const auto result = ToolExecutor::denied("bash", nlohmann::json::parse(R"({"command":"rm -rf x"})"));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.summary, "tool execution denied by user");
  EXPECT_EQ(result.content,
            "{\n"
            "  \"details\": {\n"
            "    \"arguments\": {\n"
            "      \"command\": \"rm -rf x\"\n"
            "    },\n"
            "    \"reason\": \"tool execution denied by user in guarded mode\"\n"
            "  },\n"
            "  \"ok\": false,\n"
            "  \"summary\": \"tool execution denied by user\",\n"
            "  \"tool\": \"bash\"\n"
            "}");
}

TEST(ToolResult, DetailsAreSortedEmptyObjectsCompactAndTextUnescaped) {
  nlohmann::json details = nlohmann::json::object();
  details["stdout"] = "x";
  details["exit_code"] = 0;
  details["command"] = "ls";
  const auto sorted = success_result("bash", "listed", details);
  EXPECT_TRUE(sorted.ok);
  EXPECT_LT(sorted.content.find("\"command\""), sorted.content.find("\"exit_code\""));
  EXPECT_LT(sorted.content.find("\"exit_code\""), sorted.content.find("\"stdout\""));

  const auto empty = failure_result("read_file", "lu \xC3\xA9t\xC3\xA9 \"q\"", nlohmann::json::object());
  EXPECT_NE(empty.content.find("  \"details\": {},\n"), std::string::npos);
  EXPECT_NE(empty.content.find("\"summary\": \"lu \xC3\xA9t\xC3\xA9 \\\"q\\\"\""), std::string::npos);
  EXPECT_EQ(empty.content.back(), '}');
}

TEST(ToolResult, TruncationCutsAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::uint64_t budget;
    std::string expected;
    bool truncated;
  };
  const std::string marker(kTruncationMarker);
  const Case cases[] = {
      {"abc", 3, "abc", false},
      {"abcd", 3, "abc" + marker, true},
      {"abc", 0, marker, true},
      {"", 0, "", false},
      {"a\xC3\xA9", 2, "a" + marker, true},  // the budget falls inside "é"
      {"\xE2\x82\xAC", 2, marker, true},     // no boundary above 0
      {"a\xC3\xA9z", 3, "a\xC3\xA9" + marker, true},
  };
  for (const auto& c : cases) {
    const auto out = truncate_utf8(c.text, c.budget);
    EXPECT_EQ(out.text, c.expected) << c.text << " / " << c.budget;
    EXPECT_EQ(out.truncated, c.truncated) << c.text;
    EXPECT_EQ(out.original_bytes, c.text.size()) << c.text;
  }
  EXPECT_EQ(kTruncationMarker.size(), 15u);
}

}  // namespace
}  // namespace kelvane::tools
