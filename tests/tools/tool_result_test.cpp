#include "tools/tool_result.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/store/chat_history.hpp"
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

// A result too long for the history is written verdict first, yet exactly
// as the library writes an object whose members come in that order: the
// same indentation at every depth, empty objects and arrays, escapes and
// replaced invalid UTF-8, in keys as in values.
TEST(ToolResult, AVerdictFirstResultIsThePrettyTextOfItsMembersInThatOrder) {
  const std::string long_text(300, 'x');
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 1500; ++i) list.push_back("line \"" + std::to_string(i) + "\"\t\xC3\xA9");
  const nlohmann::json nested = {{"b", nlohmann::json::object()}, {"a", {1, {{"c", nullptr}}, {}}}};
  nlohmann::json details = {
      {"path", "bad \xFF byte"}, {"list", list},         {"count", 3},
      {"ratio", -1.5},           {"hint", "try again"},  {"nested", nested},
      {"long", long_text},       {"error", "it failed"}, {"empty", nlohmann::json::object()},
      {"k\xFF\n", true}};
  const ToolRunResult result = failure_result("read_file", "read \xC3\xA9", details);
  ASSERT_GT(result.content.size(), session::kToolResultKeptBytes);

  nlohmann::ordered_json ordered_details = nlohmann::ordered_json::object();
  for (const char* key :
       {"error", "hint", "count", "k\xFF\n", "path", "ratio", "empty", "list", "long", "nested"}) {
    ordered_details[key] = nlohmann::ordered_json(details.at(key));
  }
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  expected["ok"] = false;
  expected["summary"] = "read \xC3\xA9";
  expected["tool"] = "read_file";
  expected["details"] = ordered_details;
  EXPECT_EQ(result.content, expected.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));

  // Details that are no object are written as they are; nothing of them to order.
  const ToolRunResult listed = success_result("search", "found", list);
  nlohmann::ordered_json expected_list = nlohmann::ordered_json::object();
  expected_list["ok"] = true;
  expected_list["summary"] = "found";
  expected_list["tool"] = "search";
  expected_list["details"] = nlohmann::ordered_json(list);
  EXPECT_EQ(listed.content, expected_list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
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
