/*
 * Pins how an agentic run report passes between stored JSON and its record type. A parsed JSON
 * fixture is edited key by key, pushed through the record reader and written out again, so each
 * test starts from a report that reads well and changes one aspect of it. Together the tests fix
 * which keys may be absent, how times are normalised, the exact error texts, and that a written
 * report reads back equal. The tests share no state, since the fixture is parsed anew at each
 * call.
 */
#include "agentic/run_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"
#include "support/errors.hpp"

namespace kelvane::agentic {
namespace {

/// A stored run report of a run whose one worker failed, as a JSON value.
nlohmann::json stored_run_report() {
  // In this raw string the `\n` of the prompt stays two characters until the JSON parser turns it
  // into a newline.
  return nlohmann::json::parse(R"({
    "id": "arun_0123456789abcdef0123456789abcdef",
    "prompt": "fix the tests\n",
    "cwd": "/work/app",
    "status": "completed_needs_review",
    "started_at": "2026-12-17T10:00:00Z",
    "completed_at": "2026-12-17T12:00:00.5+02:00",
    "merged_workstream_id": null,
    "workstreams": [{
      "id": "ws_0123456789abcdef0123456789abcdef", "label": "failed-worker", "session_id": "", "prompt": "",
      "source_root": "/work/app", "workspace_path": "/work/app", "isolation": "failed", "status": "failed",
      "summary": "no space left", "changed_files": [{"path": "a.rs", "status": "modified"}], "diff_stats": [],
      "diff": "", "verification_runs": [], "debug_packets": [], "safe_to_merge": false,
      "risk_reasons": ["no space left"], "merge_artifact_id": null,
      "started_at": "2026-12-17T10:00:01Z", "completed_at": "2026-12-17T10:00:01Z"
    }],
    "code_map": {
      "id": "map_1", "cwd": "/work/app", "generated_at": "2026-12-17T11:00:00Z", "project_kind": "rust",
      "languages": ["rust"], "manifests": ["Cargo.toml"], "workflow_commands": [], "files_sampled": ["a.rs"],
      "symbols": [], "context_handles": [], "lsp_status": "off"
    },
    "trust_report": {
      "id": "trust_1", "generated_at": "2026-12-17T11:00:01Z", "score": "red", "files_inspected": ["a.rs"],
      "files_changed": ["a.rs"], "commands_run": [], "verification_passed": false,
      "unresolved_assumptions": ["No worker produced a passing verification run."],
      "risk_reasons": ["no space left"]
    },
    "pr_package_id": "prpkg_0123456789abcdef0123456789abcdef"
  })");
}

AgenticRunReport read_run_report(const nlohmann::json& value) {
  return json::read_record<AgenticRunReport>(json::from_nlohmann(value));
}

// Parsing the written text again lets the tests compare values, so key order and spacing don't
// matter.
nlohmann::json run_value_of(const AgenticRunReport& report) {
  return nlohmann::json::parse(json::write_record(report));
}

TEST(AgenticRunReport, ReadsAStoredReportAndWritesItBackTheSame) {
  const AgenticRunReport report = read_run_report(stored_run_report());
  EXPECT_EQ(report.prompt, "fix the tests\n");
  // 12:00:00.5 at +02:00 is 10:00:00.5 UTC, half a second after the start, so the offset and the
  // fraction must both be honoured.
  EXPECT_EQ(report.completed_at, report.started_at + std::chrono::milliseconds(500));
  ASSERT_EQ(report.workstreams.size(), 1u);
  EXPECT_EQ(report.workstreams[0].label, "failed-worker");
  EXPECT_FALSE(report.merged_workstream_id);

  nlohmann::json expected = stored_run_report();
  // Times are written in UTC with a `Z` and, here, three fractional digits; the other times in the
  // fixture come back exactly as they were.
  expected["completed_at"] = "2026-12-17T10:00:00.500Z";
  const nlohmann::json written = run_value_of(report);
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(written.contains("merged_workstream_id"));
  EXPECT_TRUE(written["merged_workstream_id"].is_null());
  EXPECT_EQ(read_run_report(written), report);
}

TEST(AgenticRunReport, OptionalIdsMayBeMissingOrNull) {
  for (const bool remove : {true, false}) {
    nlohmann::json value = stored_run_report();
    if (remove) {
      value.erase("merged_workstream_id");
      value.erase("pr_package_id");
    } else {
      // The fixture already holds null for merged_workstream_id, so this pass has just the other
      // id to clear.
      value["pr_package_id"] = nullptr;
    }
    // An unknown key must be ignored, not refused.
    value["written_by_a_newer_version"] = true;
    const AgenticRunReport report = read_run_report(value);
    EXPECT_FALSE(report.merged_workstream_id);
    EXPECT_FALSE(report.pr_package_id);
    EXPECT_TRUE(run_value_of(report)["pr_package_id"].is_null());
  }
}

TEST(AgenticRunReport, EveryOtherKeyIsRequired) {
  for (const char* key : {"id", "prompt", "cwd", "status", "started_at", "completed_at", "workstreams",
                          "code_map", "trust_report"}) {
    SCOPED_TRACE(key);
    nlohmann::json value = stored_run_report();
    value.erase(key);
    EXPECT_EQ(std::string(testing::error_of([&] { read_run_report(value); }).what()),
              "missing field `" + std::string(key) + "`");
  }
  // A key missing from a nested record is reported by its bare name, without a `code_map` prefix.
  nlohmann::json value = stored_run_report();
  value["code_map"].erase("lsp_status");
  EXPECT_EQ(std::string(testing::error_of([&] { read_run_report(value); }).what()),
            "missing field `lsp_status`");
}

TEST(AgenticRunReport, ACwdThatIsNotUtf8CannotBeWritten) {
  AgenticRunReport report = read_run_report(stored_run_report());
  // The byte 0xfe never occurs in UTF-8. Assigning it is fine; the error comes when the record is
  // written.
  report.cwd = std::string("/work/\xfe");
  EXPECT_EQ(std::string(testing::error_of([&] { json::write_record(report); }).what()),
            "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kelvane::agentic
