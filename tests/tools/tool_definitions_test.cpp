/*
 * Pins down the tool definitions offered to the model: their exact JSON, and which ones each pair
 * of flags selects. The full list is compared with a fixture file, and the smaller selections are
 * then compared with the full list, so one fixture vouches for all four combinations. Both
 * comparisons serialize through the same helper, which keeps formatting differences out of them.
 */
#include "tools/tool_definitions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json/pretty.hpp"
#include "json/record.hpp"
#include "support/files.hpp"
#include "vesk_core/models/chat_message_json.hpp"

namespace kelvane::tools {
namespace {

using vesk_core::models::ChatToolDefinition;

// The list as the chat request carries it (compact), laid out pretty to
// compare with the fixture.
std::string written(const std::vector<ChatToolDefinition>& tools) {
  std::string compact = "[";
  for (const auto& tool : tools) {
    // A length above 1 means an entry already follows the bracket, so commas fall only between
    // entries and an empty list gives "[]".
    if (compact.size() > 1) compact += ",";
    compact += json::write_record(tool);
  }
  compact += "]";
  return json::pretty_from_compact(compact);
}

std::vector<std::string> names(const std::vector<ChatToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool.function.name);
  return out;
}

TEST(ToolDefinitions, AllEighteenAreWrittenExactlyAsTheFixture) {
  std::string expected = kelvane::testing::read_text(std::filesystem::path(KELVANE_TEST_DATA_DIR) / "tools" /
                                                     "tool_definitions.json");
  ASSERT_FALSE(expected.empty());
  // Drops a single final newline from the fixture, since the pretty text is expected to end at its
  // closing bracket.
  if (expected.ends_with('\n')) expected.pop_back();
  EXPECT_EQ(written(tool_definitions(true, true)), expected);
}

TEST(ToolDefinitions, TheFlagsChooseGroupsInAFixedOrder) {
  // The groups hold 8, 7 and 3 names, which add up to the 18 of the full list.
  const std::vector<std::string> base = {"read_file", "list_files",     "search",          "git_status",
                                         "git_diff",  "suggest_memory", "search_sessions", "suggest_skill"};
  const std::vector<std::string> writes = {
      "write_file", "apply_patch", "apply_multi_patch", "delete_file", "rename_file", "create_dir", "bash"};
  const std::vector<std::string> reasoning = {"create_context_handle", "list_context_handles",
                                              "recursive_call"};
  // The first list is taken by value, so base stays intact for the following cases.
  const auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    bool reasoning_enabled;
    bool writes_enabled;
    std::vector<std::string> expected;
  } cases[] = {
      {false, false, base},
      {true, false, joined(base, reasoning)},
      {false, true, joined(base, writes)},
      {true, true, joined(joined(base, writes), reasoning)},
  };
  const auto all = tool_definitions(true, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "reasoning " << c.reasoning_enabled << ", writes " << c.writes_enabled);
    const auto tools = tool_definitions(c.reasoning_enabled, c.writes_enabled);
    // Order matters here as well as membership: with both flags on, the writes come before the
    // reasoning tools. This check also guards the loops below, which would pass silently over a
    // name that the full list lacks.
    EXPECT_EQ(names(tools), c.expected);
    // Each entry is the one the full list carries, so the fixture covers it.
    for (const auto& tool : tools) {
      for (const auto& full : all) {
        if (full.function.name == tool.function.name) {
          EXPECT_EQ(tool, full);
        }
      }
    }
    // Written, the choice is the full list's entries of those names in order.
    std::vector<ChatToolDefinition> chosen;
    for (const auto& name : c.expected) {
      for (const auto& full : all) {
        if (full.function.name == name) chosen.push_back(full);
      }
    }
    EXPECT_EQ(written(tools), written(chosen));
  }
}

TEST(ToolDefinitions, FunctionToolFillsBothOptionalFields) {
  // An empty parameters object must still be written, as {}, and not left out.
  const auto tool = function_tool("x", "does x", nlohmann::json::object());
  EXPECT_EQ(json::write_record(tool),
            R"({"type":"function","function":{"name":"x","description":"does x","parameters":{}}})");
}

}  // namespace
}  // namespace kelvane::tools
