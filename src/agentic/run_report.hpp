#pragma once
// `agentic::AgenticRunReport`: the result of one agentic run (the task, the
// source root, every workstream's report, whether one was merged, the code
// map, the trust report and the pull-request package). Stored as the
// payload of a "run_report" artifact, in the value form (keys sorted).
//
// JSON form: one field table for writer and reader. Both optional ids are
// always written, null when absent, and read as absent when missing or
// null; every other key is required. Unknown keys are skipped.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentic/code_map/code_map_report.hpp"
#include "agentic/trust/trust_report.hpp"
#include "agentic/worker/workstream_report.hpp"
#include "json/record.hpp"
#include "json/timestamp_codec.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {

/// Status of a run that merged a workstream automatically.
inline constexpr std::string_view kRunMerged = "merged";
/// Status of any other run.
inline constexpr std::string_view kRunNeedsReview = "completed_needs_review";

struct AgenticRunReport {
  /// "arun_" and 32 hex digits.
  std::string id;
  /// The task exactly as the caller gave it.
  std::string prompt;
  /// The source root: the working directory of the caller's session.
  std::filesystem::path cwd;
  /// `kRunMerged` or `kRunNeedsReview`; any text reads.
  std::string status;
  time::Timestamp started_at{};
  time::Timestamp completed_at{};
  /// The workstream merged automatically, if any.
  std::optional<std::string> merged_workstream_id;
  /// One per worker, in worker order, failed workers included.
  std::vector<WorkstreamReport> workstreams;
  CodeMapReport code_map;
  TrustReport trust_report;
  /// The pull-request package made for the run.
  std::optional<std::string> pr_package_id;

  bool operator==(const AgenticRunReport&) const = default;

  static constexpr std::string_view json_name = "AgenticRunReport";
  static constexpr auto json_fields() {
    using R = AgenticRunReport;
    return json::field_list(
        json::field("id", &R::id), json::field("prompt", &R::prompt), json::field("cwd", &R::cwd),
        json::field("status", &R::status), json::field("started_at", &R::started_at, json::TimestampCodec{}),
        json::field("completed_at", &R::completed_at, json::TimestampCodec{}),
        json::field("merged_workstream_id", &R::merged_workstream_id).write_null(),
        json::field("workstreams", &R::workstreams), json::field("code_map", &R::code_map),
        json::field("trust_report", &R::trust_report),
        json::field("pr_package_id", &R::pr_package_id).write_null());
  }
};

}  // namespace kelvane::agentic
