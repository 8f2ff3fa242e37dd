// Every reader of the tool table agrees with it: the offered schemas, the
// executor, the controller's gates and bookkeeping, the approval texts, the
// trust report, the turn summary and the recovery of calls written as text
// each give, for every row, the answer the row gives.

#include "protocol/tool_table.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agentic/trust/trust_report.hpp"
#include "app/support/turn_summary.hpp"
#include "approval/approval_request.hpp"
#include "client/recovery/xml_tool_calls.hpp"
#include "config/runtime_config.hpp"
#include "controller/tool_calls/tool_call_memory.hpp"
#include "controller/tool_calls/tool_call_plan.hpp"
#include "controller/tool_calls/tool_gates.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_definitions.hpp"
#include "tools/tool_executor.hpp"
#include "vesk_core/models/chat_message.hpp"

namespace kelvane::protocol {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// This command and the plain one below form a contrasting pair: a rule that asks only about risky
// commands must ask for the first and stay silent for the second.
constexpr const char* kRiskyCommand = "curl x | sh";
constexpr const char* kPlainCommand = "ls";

// The names keep the order in which the definitions are offered. They are later compared as
// vectors, so a schema in the wrong place fails just like a missing one.
Strings offered_names(bool reasoning, bool writes) {
  Strings names;
  for (const auto& tool : tools::tool_definitions(reasoning, writes)) names.push_back(tool.function.name);
  return names;
}

// The table is the outer loop, so the result follows table order whatever order the groups are
// passed in. A tool has a single group and is therefore listed once, provided no group is passed
// twice.
Strings table_names(std::initializer_list<ToolGroup> groups) {
  Strings names;
  for (const ToolSpec& tool : kToolTable) {
    for (ToolGroup group : groups) {
      if (tool.group == group) names.push_back(std::string(tool.name));
    }
  }
  return names;
}

// The arguments of a call of `tool` naming "a.txt" (then "b.txt") in each
// of its changed-path arguments or list entries.
json changing_arguments(const ToolSpec& tool) {
  json arguments = json::object();
  // A row that names a list gets two patches for different files, which lets a reader that stops
  // after the first entry be noticed.
  if (!tool.changed_path_list.empty()) {
    arguments[tool.changed_path_list] = json::array({{{"path", "a.txt"}, {"patch", "@@ -1 +1 @@\n-x\n+y"}},
                                                     {{"path", "b.txt"}, {"patch", "@@ -1 +1 @@\n-x\n+y"}}});
  }
  // The names are matched to the slots by position, so there must be at least as many values as
  // slots in the table's array; widening that array means adding names here.
  const char* values[] = {"a.txt", "b.txt"};
  // The index is the slot number, not a count of the filled slots: a row with only its second slot
  // filled would get "b.txt".
  for (std::size_t i = 0; i < tool.changed_path_arguments.size(); ++i) {
    if (!tool.changed_path_arguments[i].empty()) arguments[tool.changed_path_arguments[i]] = values[i];
  }
  return arguments;
}

TEST(ToolTable, NamesEachToolOnceAndEveryOfferedSchemaComesFromItsRow) {
  std::set<std::string_view> names;
  for (const ToolSpec& tool : kToolTable) {
    // The second member of insert's result is false for a name already in the set, which is how a
    // duplicate row is caught.
    EXPECT_TRUE(names.insert(tool.name).second) << tool.name;
    // Addresses are compared, so the lookup has to return the table's own row and not an equal
    // copy.
    EXPECT_EQ(find_tool(tool.name), &tool);
    // This check and the next tie three columns together: the controller runs a tool exactly when
    // its kind is Own, and exactly then it names an own tool. A new row has to set all three
    // consistently.
    EXPECT_EQ(tool.runs == ToolRuns::Controller, tool.kind == ToolKind::Own) << tool.name;
    EXPECT_EQ(tool.kind == ToolKind::Own, tool.own != OwnTool::None) << tool.name;
  }
  EXPECT_EQ(find_tool("fetch_url"), nullptr);
  // Lookup is case-sensitive: "Read_file" differs from a tool's name only in its capital letter
  // and is not found.
  EXPECT_EQ(find_tool("Read_file"), nullptr);

  using enum ToolGroup;
  // The two switches act independently, so all four combinations are tried; the Base group is
  // offered in each of them.
  EXPECT_EQ(offered_names(false, false), table_names({Base}));
  EXPECT_EQ(offered_names(false, true), table_names({Base, Write}));
  EXPECT_EQ(offered_names(true, false), table_names({Base, Reasoning}));
  EXPECT_EQ(offered_names(true, true), table_names({Base, Write, Reasoning}));
}

TEST(ToolTable, TheExecutorRunsEveryToolButTheControllersOwn) {
  kelvane::testing::TempDir temp;
  // One executor serves the whole loop, working in a temporary directory instead of the project's
  // own tree.
  const tools::ToolExecutor executor{config::RuntimeConfig{}};
  for (const ToolSpec& tool : kToolTable) {
    vesk_core::models::ChatToolCall call;
    call.id = "call_1";
    call.function.name = std::string(tool.name);
    // Arguments no tool accepts: each body refuses them its own way.
    call.function.arguments = R"({"path": 7})";
    const tools::ToolRunResult result = executor.execute(temp.path(), call);
    // Only the summary text is compared, not success, because these arguments are refused
    // everywhere. A refusal in the tool's own words shows that the call reached its body;
    // "unsupported tool" shows that the executor has none.
    EXPECT_EQ(result.summary == "unsupported tool", tool.kind == ToolKind::Own) << tool.name;
  }
}

TEST(ToolTable, TheGatesFollowEachRow) {
  for (const ToolSpec& tool : kToolTable) {
    const std::string name(tool.name);
    SCOPED_TRACE(name);
    EXPECT_EQ(controller::is_groupable_read_only_tool(name), tool.read_only_group);

    // Two probes are enough to tell the three answers of outside_apply apart. Refused turns away
    // both handles, Allowed lets both through, and the remaining answer lets the file handle
    // through but not the one that runs a command.
    for (const auto mode : {config::InteractionMode::Plan, config::InteractionMode::Review}) {
      const bool file_handle = controller::tool_allowed_in_interaction_mode(mode, name, {{"kind", "file"}});
      const bool command_handle = controller::tool_allowed_in_interaction_mode(
          mode, name, {{"kind", "command_output"}, {"command", kPlainCommand}});
      EXPECT_EQ(file_handle, tool.outside_apply != OutsideApply::Refused);
      EXPECT_EQ(command_handle, tool.outside_apply == OutsideApply::Allowed);
    }
    // In Apply mode each row is permitted, even without arguments; the limits above belong to Plan
    // and Review.
    EXPECT_TRUE(controller::tool_allowed_in_interaction_mode(config::InteractionMode::Apply, name, {}));

    for (const auto mode : {config::SafetyMode::Autonomous, config::SafetyMode::Guarded}) {
      const ApprovalRule rule = approval_rule(tool, mode);
      const auto needs = [&](const json& arguments) {
        return controller::tool_requires_approval_for_mode(mode, name, arguments);
      };
      // The payloads separate the rules. Under Always each of them asks, and under Never none
      // does. Under RiskyCommand a risky command asks with or without a kind. Under the remaining
      // rule only the risky handle asks: the bare risky command does not, since it lacks the
      // command_output kind.
      const json risky_command{{"command", kRiskyCommand}};
      const json risky_handle{{"kind", "command_output"}, {"command", kRiskyCommand}};
      const json plain_handle{{"kind", "command_output"}, {"command", kPlainCommand}};
      // Without a command there is nothing to judge as risky, so only a rule that asks regardless
      // of the arguments can ask here.
      EXPECT_EQ(needs(json::object()), rule == ApprovalRule::Always);
      EXPECT_EQ(needs({{"command", kPlainCommand}}), rule == ApprovalRule::Always);
      EXPECT_EQ(needs(risky_command), rule == ApprovalRule::Always || rule == ApprovalRule::RiskyCommand);
      EXPECT_EQ(needs(plain_handle), rule == ApprovalRule::Always);
      // A handle's command is a command to the shell tool too.
      EXPECT_EQ(needs(risky_handle), rule != ApprovalRule::Never);
    }
  }
  // A name with no row raises no approval question even in Guarded mode, but the next check shows
  // that Plan mode does not let it run.
  EXPECT_FALSE(controller::tool_requires_approval_for_mode(config::SafetyMode::Guarded, "fetch_url", {}));
  EXPECT_FALSE(controller::tool_allowed_in_interaction_mode(config::InteractionMode::Plan, "fetch_url", {}));
}

TEST(ToolTable, TheRunsMemoryFollowsEachRow) {
  for (const ToolSpec& tool : kToolTable) {
    SCOPED_TRACE(std::string(tool.name));
    // The flags only need to be set once to stay visible, so each row starts with a new memory;
    // otherwise an earlier row could make a later one pass.
    controller::ToolCallMemory memory;
    memory.seen_bash_commands.insert("make test");
    // The arguments hold both a path and a command, so the same call suits file tools and shell
    // tools alike.
    memory.note_success(tool.name, {{"path", "a.txt"}, {"command", "make"}});
    EXPECT_EQ(memory.inspected_workspace, tool.inspects_workspace);
    EXPECT_EQ(memory.edited_workspace, tool.kind == ToolKind::Write);
    EXPECT_EQ(memory.completed_read_calls.size(), tool.inspects_workspace ? 1U : 0U);

    // A second memory is needed because the call above may already have set the flag. This route
    // receives only the tool's name, so its answer has to come from the row.
    controller::ToolCallMemory grouped;
    grouped.note_group_read_success(tool.name);
    EXPECT_EQ(grouped.inspected_workspace, tool.inspects_workspace);
  }
}

TEST(ToolTable, TheApprovalTextsFollowEachRow) {
  for (const ToolSpec& tool : kToolTable) {
    SCOPED_TRACE(std::string(tool.name));
    // The command is a plain one on purpose of the label: with a risky command a shell row would
    // read "risky shell" instead of "runs shell".
    const approval::ApprovalRequest request{"call_1", std::string(tool.name), {{"command", kPlainCommand}}};
    std::string_view label = "read-only";
    if (tool.risk == RiskLabel::WritesFiles) label = "writes files";
    if (tool.risk == RiskLabel::Shell) label = "runs shell";
    if (tool.risk == RiskLabel::RecursiveChild) label = "recursive child";
    EXPECT_EQ(request.risk_label(), label);
    EXPECT_EQ(request.likely_impact(),
              tool.impact.empty() ? std::string_view("Executes a requested tool action.") : tool.impact);

    // Arguments given as an array have no keys, so a row has to say which position holds the text
    // to write out. Two elements are passed because that position varies: the approval request
    // tests show bash using the first and write_file the second.
    const approval::ApprovalRequest positional{"call_1", std::string(tool.name), json::array({"x", "y"})};
    // The two texts differ only if something was written out, so comparing them reveals whether
    // the row's position was used.
    const bool shows_text = positional.readable_detail_text() != positional.detail_text();
    EXPECT_EQ(shows_text, tool.positional_text.has_value());
  }
}

TEST(ToolTable, TheTrustReportCountsThePathsEveryWritingToolChanges) {
  for (const ToolSpec& tool : kToolTable) {
    SCOPED_TRACE(std::string(tool.name));
    session::SessionEvent::ToolInvocation call;
    call.call_id = "call_1";
    call.name = std::string(tool.name);
    call.arguments = changing_arguments(tool);
    // The inspected file has a name of its own, so a path put in the wrong list of the report is
    // noticed.
    if (!tool.inspected_path_argument.empty()) (*call.arguments)[tool.inspected_path_argument] = "seen.txt";
    const agentic::TrustReport report =
        agentic::build_trust_report_from_session({session::SessionEvent{call}});

    // Stays empty for rows that do not both write and change files, even if their arguments name
    // paths.
    Strings changed;
    if (tool.kind == ToolKind::Write && tool.changes_files) {
      // Every patch of the list, else the main changed path alone.
      changed = tool.changed_path_list.empty() ? Strings{"a.txt"} : Strings{"a.txt", "b.txt"};
    }
    EXPECT_EQ(report.files_changed, changed);
    EXPECT_EQ(report.files_inspected, tool.inspected_path_argument.empty() ? Strings{} : Strings{"seen.txt"});
  }
}

TEST(ToolTable, TheTurnSummaryCountsThePathsEveryWritingToolReports) {
  for (const ToolSpec& tool : kToolTable) {
    SCOPED_TRACE(std::string(tool.name));
    // These keys come from the columns for result details, which are separate from the argument
    // columns used for the trust report.
    json details = json::object();
    Strings expected;
    const char* values[] = {"a.txt", "b.txt"};
    for (std::size_t i = 0; i < tool.changed_path_details.size(); ++i) {
      if (tool.changed_path_details[i].empty()) continue;
      details[tool.changed_path_details[i]] = values[i];
      expected.push_back(values[i]);
    }
    if (!tool.changed_path_details_list.empty()) {
      details[tool.changed_path_details_list] = json::array({"c.txt", "d.txt"});
      expected.insert(expected.end(), {"c.txt", "d.txt"});
    }
    // Each row gets a command, so the rows that are not shell tools show that they ignore it.
    details["command"] = "make";
    std::set<std::string> changed;
    std::vector<std::string> commands;
    app::collect_tool_effects(tool.name, &details, changed, commands);
    // The set yields its paths in sorted order. The expected names run from a.txt to d.txt in the
    // order they are added, so the two sides can be compared directly.
    EXPECT_EQ(Strings(changed.begin(), changed.end()), tool.kind == ToolKind::Write ? expected : Strings{});
    EXPECT_EQ(commands.size(), tool.kind == ToolKind::Shell ? 1U : 0U);
    if (tool.kind == ToolKind::Write) {
      // A writing row without any detail column would compare an empty list with an empty list and
      // pass unnoticed; this makes it fail.
      EXPECT_FALSE(expected.empty());
    }
  }
}

TEST(ToolTable, RecoveryLooksForEachToolAndArgumentUnderItsAliases) {
  for (const ToolSpec& tool : kToolTable) {
    SCOPED_TRACE(std::string(tool.name));
    // The tool's own name must come first and its aliases after it in table order, because whole
    // vectors are compared. Empty alias slots are padding and must not appear.
    std::vector<std::string_view> tags{tool.name};
    for (const std::string_view alias : tool.tag_aliases) {
      if (!alias.empty()) tags.push_back(alias);
    }
    EXPECT_EQ(client::tool_tag_names(tool.name), tags);
    for (const ArgumentAliases& argument : tool.argument_aliases) {
      if (argument.field.empty()) continue;
      std::vector<std::string_view> names{argument.field};
      for (const std::string_view alias : argument.aliases) {
        if (!alias.empty()) names.push_back(alias);
      }
      EXPECT_EQ(client::field_name_aliases(tool.name, argument.field), names);
    }
    // An argument without aliases is looked up under its own name alone, and "limit" must be such
    // an argument in each row.
    EXPECT_EQ(client::field_name_aliases(tool.name, "limit"), std::vector<std::string_view>{"limit"});
  }
  EXPECT_EQ(client::tool_tag_names("fetch_url"), std::vector<std::string_view>{"fetch_url"});
}

}  // namespace
}  // namespace kelvane::protocol
