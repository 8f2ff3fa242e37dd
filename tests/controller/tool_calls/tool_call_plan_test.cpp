/*
 * Checks how the tool calls of one reply are split into groups, how a call becomes a session
 * record, and how the controller builds a call of its own. A group holds positions in the call
 * list rather than the calls themselves, and in the cases here each position turns up once and in
 * order.
 */
#include "controller/tool_calls/tool_call_plan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelvane::controller {
namespace {

using Group = LocalToolCallGroup;
constexpr auto kRead = LocalToolCallGroup::Kind::ReadOnly;
constexpr auto kOne = LocalToolCallGroup::Kind::Single;

// The calls differ only in name and id, so the expected groups follow from the names alone.
std::vector<vesk_core::models::ChatToolCall> calls_named(const std::vector<std::string>& names) {
  std::vector<vesk_core::models::ChatToolCall> calls;
  for (const auto& name : names) {
    vesk_core::models::ChatToolCall call;
    call.id = "c" + std::to_string(calls.size());
    call.function.name = name;
    call.function.arguments = "{}";
    calls.push_back(call);
  }
  return calls;
}

TEST(ToolCallPlan, ReadsInARowGroupAndEverythingElseRunsAlone) {
  struct Case {
    std::vector<std::string> names;
    std::vector<Group> groups;
  };
  // Two or more reading calls side by side form one group, and a lone one counts as single. In the
  // second mixed case, calls 0 and 1 group, 2 to 4 run alone, and 5 to 7 group. Reads on either
  // side of a shell call are not joined, so none moves across it.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"read_file"}, {{kOne, {0}}}},
      {{"read_file", "read_file", "write_file", "search", "git_diff"},
       {{kRead, {0, 1}}, {kOne, {2}}, {kRead, {3, 4}}}},
      {{"read_file", "search", "write_file", "list_files", "bash", "git_status", "git_diff", "read_file"},
       {{kRead, {0, 1}}, {kOne, {2}}, {kOne, {3}}, {kOne, {4}}, {kRead, {5, 6, 7}}}},
      {{"read_file", "bash", "read_file"}, {{kOne, {0}}, {kOne, {1}}, {kOne, {2}}}},
      // Only the exact names read; the controller's own reading tools do not group.
      {{"Read_file", " search", "search_sessions", "list_context_handles"},
       {{kOne, {0}}, {kOne, {1}}, {kOne, {2}}, {kOne, {3}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    EXPECT_EQ(plan_local_tool_call_groups(calls_named(c.names)), c.groups);
  }
}

TEST(ToolCallPlan, RecordsHoldTheParsedArgumentsOrTheTextItself) {
  struct Case {
    std::string text;
    nlohmann::json arguments;
  };
  // Text that parses as a whole becomes its JSON value, with outer blanks ignored. Otherwise the
  // record holds the text unchanged as a string, so {"a":1} followed by "tail" is not cut down to
  // its valid start.
  const std::vector<Case> cases = {
      {R"({"path":"a","limit":2})", {{"limit", 2}, {"path", "a"}}},
      {"{}", nlohmann::json::object()},
      {" [1,2] ", nlohmann::json::array({1, 2})},
      {"", ""},
      {"  ", "  "},
      {R"({"a":1} tail)", R"({"a":1} tail)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vesk_core::models::ChatToolCall call;
    call.id = "call_1";
    call.function.name = "read_file";
    call.function.arguments = c.text;
    const session::ToolCallRecord record = chat_tool_call_to_record(call);
    EXPECT_EQ(record.id, "call_1");
    EXPECT_EQ(record.name, "read_file");
    EXPECT_EQ(record.arguments, c.arguments);
  }
}

TEST(ToolCallPlan, LocalCallsGetFreshIdsAndSortedCompactArguments) {
  nlohmann::json arguments = nlohmann::json::object();
  arguments["path"] = "src/a.rs";
  arguments["limit"] = 5;
  const auto first = tool_call("read_file", arguments);
  // The same arguments are used twice to show that the id does not derive from them.
  const auto second = tool_call("read_file", arguments);
  EXPECT_TRUE(first.id.starts_with("local_"));
  // Six characters of "local_" and 32 more.
  EXPECT_EQ(first.id.size(), 38u);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.function.name, "read_file");
  // nlohmann::json sorts object members by key, so "limit" comes first although "path" was set
  // first.
  EXPECT_EQ(first.function.arguments, R"({"limit":5,"path":"src/a.rs"})");
}

}  // namespace
}  // namespace kelvane::controller
