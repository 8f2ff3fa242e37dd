/*
 * Checks the JSON text of the small records nested inside session events, and the names of the
 * enumerations they use. Most checks build a record in memory, write it and compare the whole
 * string, so key order and omitted members are fixed exactly. Others read text or a parsed value
 * back and compare with the record or enumerator expected. The tests share no state and can run in
 * any order.
 */
#include "session/record/event_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "context/context_handle_kind.hpp"
#include "json/record.hpp"
#include "session/record/verification_run.hpp"
#include "time/timestamp.hpp"

namespace kelvane::session {
namespace {

TEST(EventRecords, TraceWritesOnlyPresentMembers) {
  // The last member is an optional depth. The 0 given here counts as present and is written, while
  // the two empty ids leave no key behind.
  EXPECT_EQ(json::write_record(ExecutionTrace{"tree_1", {}, {}, 0}),
            R"({"call_tree_id":"tree_1","recursive_depth":0})");
  EXPECT_EQ(json::write_record(ExecutionTrace{"tree_1", "rcall_1", {}, 1}),
            R"({"call_tree_id":"tree_1","recursive_call_id":"rcall_1","recursive_depth":1})");
  EXPECT_EQ(
      json::write_record(ExecutionTrace{"t", "rcall_2", "rcall_1", 2}),
      R"({"call_tree_id":"t","recursive_call_id":"rcall_2","parent_recursive_call_id":"rcall_1","recursive_depth":2})");
  // A record can also be read from an array by position. One element fills the required id, and
  // the three optional members after it stay empty, including the depth, which does not become 0.
  EXPECT_EQ(json::read_record<ExecutionTrace>(json::Value(json::Array{json::Value(std::string("t"))})),
            (ExecutionTrace{"t", {}, {}, {}}));
}

TEST(EventRecords, BudgetAndToolCall) {
  EXPECT_EQ(
      json::write_record(RecursiveBudgetUsage{1, 1, 5, 19}),
      R"({"total_recursive_calls":1,"remaining_depth":1,"remaining_child_calls_for_parent":5,"remaining_total_calls":19})");
  // A null argument value is still a value: the key is written with null rather than left out.
  EXPECT_EQ(json::write_record(ToolCallRecord{"i", "n", nullptr}),
            R"({"id":"i","name":"n","arguments":null})");
  EXPECT_EQ(display_name(RecursiveCallMode::Analysis), "Analysis");
  EXPECT_EQ(display_name(RecursiveCallMode::Execute), "Execute");
}

TEST(VerificationRun, WritesSevenToTenKeys) {
  // Only three members are set, so the expected text also pins the defaults: success false,
  // duration 0 and empty summaries. The three unset optional members give no key, which leaves
  // seven.
  repo_profile::VerificationRun run;
  run.command = "ctest";
  run.working_dir = ".";
  run.at = time::parse_strict("2024-05-01T10:00:00.123Z");
  EXPECT_EQ(
      json::write_record(run),
      R"({"command":"ctest","working_dir":".","success":false,"duration_ms":0,"stdout_summary":"","stderr_summary":"","at":"2024-05-01T10:00:00.123Z"})");
  run.category = repo_profile::WorkflowCategory::Typecheck;
  run.exit_code = -1;
  // Zero is a real version here. Presence decides whether the key appears, so setting these three
  // members brings the text to ten keys, each at its fixed place rather than at the end.
  run.source_profile_version = 0;
  const auto text = json::write_record(run);
  EXPECT_EQ(
      text,
      R"({"command":"ctest","working_dir":".","category":"typecheck","success":false,"exit_code":-1,"duration_ms":0,"stdout_summary":"","stderr_summary":"","at":"2024-05-01T10:00:00.123Z","source_profile_version":0})");
  EXPECT_EQ(json::read_record<repo_profile::VerificationRun>(text), run);
}

TEST(EnumerationNames, EveryNameReadsBack) {
  // The cast turns each index into an enumerator, so this relies on values running from 0 without
  // gaps. A newly counted enumerator is covered without a change here.
  for (std::size_t i = 0; i < enums::count<context::ContextHandleKind>(); ++i) {
    const auto kind = static_cast<context::ContextHandleKind>(i);
    const std::string text = "\"" + std::string(enums::to_string(kind)) + "\"";
    EXPECT_EQ(json::read_record<context::ContextHandleKind>(text), kind);
    EXPECT_EQ(json::write_record(kind), text);
  }
  for (std::size_t i = 0; i < enums::count<repo_profile::WorkflowCategory>(); ++i) {
    const auto category = static_cast<repo_profile::WorkflowCategory>(i);
    const std::string text = "\"" + std::string(enums::to_string(category)) + "\"";
    EXPECT_EQ(json::read_record<repo_profile::WorkflowCategory>(text), category);
  }
  // Names are case sensitive, so "File" does not match `file`. The message lists the names in a
  // fixed order, and adding or moving a kind changes this text.
  EXPECT_EQ(enums::unknown_variant_message<context::ContextHandleKind>("File"),
            "unknown variant `File`, expected one of `file`, `file_span`, `file_set`, `search_results`, "
            "`git_diff`, `command_output`, `session_summary`");
}

}  // namespace
}  // namespace kelvane::session
