#pragma once
// The records of one workstream's outcome: `WorkstreamReport` and what it
// carries, `ChangedFile`, `DiffStat` and `DebugPacket`.
//
// Forms: `serialize()` gives the compact text with the keys in field order
// (the stored "workstream" payload); `to_value()` gives the same members as
// a data value, whose keys come out sorted wherever it is written (the run
// report's list, a "debug_packet" payload); `DebugPacket::pretty()` is the
// indented text that commands print. No key is ever left out: an absent
// "merge_artifact_id" is null. A path that is not valid UTF-8 fails every
// write with "path contains invalid UTF-8 characters".
//
// Reading (`deserialize`) takes a data value: unknown keys are skipped, the
// first missing required field in field order fails with "missing field
// `k`", a value of the wrong kind with "invalid type: ..., expected ...";
// "diff_stats" defaults to an empty list and "merge_artifact_id" to absent.
// "status" and "isolation" are free text. An array of the field values in
// field order is accepted in place of the object.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/data.hpp"
#include "json/record.hpp"
#include "json/timestamp_codec.hpp"
#include "session/record/verification_run.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {

/// Values of a report's "isolation".
namespace isolation {
inline constexpr std::string_view kGitWorktree = "git_worktree";
inline constexpr std::string_view kTempCopy = "temp_copy";
inline constexpr std::string_view kFailed = "failed";
}  // namespace isolation

/// Values of a report's "status" (and "running", the status of the smaller
/// object a running workstream's artifact holds).
namespace workstream_status {
inline constexpr std::string_view kReadyToMerge = "ready_to_merge";
inline constexpr std::string_view kNeedsReview = "needs_review";
inline constexpr std::string_view kNoChanges = "no_changes";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kMerged = "merged";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kPreparing = "preparing";
}  // namespace workstream_status

/// Values of a changed file's "status".
namespace change_status {
inline constexpr std::string_view kCreated = "created";
inline constexpr std::string_view kModified = "modified";
inline constexpr std::string_view kDeleted = "deleted";
}  // namespace change_status

/// One file that a workstream created, modified or deleted; `path` is
/// relative to the workspace root.
struct ChangedFile {
  std::string path;
  std::string status;

  bool operator==(const ChangedFile&) const = default;

  std::string serialize() const;
  kelvane::json::Data to_value() const;

  static constexpr std::string_view json_name = "ChangedFile";
  static constexpr auto json_fields() {
    using R = ChangedFile;
    return json::field_list(json::field("path", &R::path), json::field("status", &R::status));
  }
};

/// The added and deleted line counts of one changed file.
struct DiffStat {
  std::string path;
  std::string status;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;

  bool operator==(const DiffStat&) const = default;

  std::string serialize() const;
  kelvane::json::Data to_value() const;

  static constexpr std::string_view json_name = "DiffStat";
  static constexpr auto json_fields() {
    using R = DiffStat;
    return json::field_list(json::field("path", &R::path), json::field("status", &R::status),
                            json::field("additions", &R::additions), json::field("deletions", &R::deletions));
  }
};

/// What is known about one failed verification command.
struct DebugPacket {
  std::string id;
  std::string command;
  std::string fingerprint;
  std::string stdout_summary;
  std::string stderr_summary;
  std::vector<std::string> suspected_files;
  time::Timestamp created_at{};

  bool operator==(const DebugPacket&) const = default;

  std::string serialize() const;
  kelvane::json::Data to_value() const;
  /// Indented text, keys in field order, without a final line break.
  std::string pretty() const;

  static constexpr std::string_view json_name = "DebugPacket";
  static constexpr auto json_fields() {
    using R = DebugPacket;
    return json::field_list(json::field("id", &R::id), json::field("command", &R::command),
                            json::field("fingerprint", &R::fingerprint),
                            json::field("stdout_summary", &R::stdout_summary),
                            json::field("stderr_summary", &R::stderr_summary),
                            json::field("suspected_files", &R::suspected_files),
                            json::field("created_at", &R::created_at, json::TimestampCodec{}));
  }
};

/// The outcome of one workstream: where it ran, what it changed, how its
/// verification went and whether it may be merged without review.
struct WorkstreamReport {
  std::string id;
  std::string label;
  std::string session_id;
  std::string prompt;
  std::filesystem::path source_root;
  std::filesystem::path workspace_path;
  std::string isolation;
  std::string status;
  std::string summary;
  std::vector<ChangedFile> changed_files;
  std::vector<DiffStat> diff_stats;
  std::string diff;
  std::vector<repo_profile::VerificationRun> verification_runs;
  std::vector<DebugPacket> debug_packets;
  bool safe_to_merge = false;
  std::vector<std::string> risk_reasons;
  std::optional<std::string> merge_artifact_id;
  time::Timestamp started_at{};
  time::Timestamp completed_at{};

  bool operator==(const WorkstreamReport&) const = default;

  /// The compact text form (keys in field order).
  std::string serialize() const;
  /// The value form (keys sorted once written).
  kelvane::json::Data to_value() const;
  /// Reads a report from a data value; throws `json::ReadError`.
  static WorkstreamReport deserialize(const nlohmann::json& value);

  static constexpr std::string_view json_name = "WorkstreamReport";
  static constexpr auto json_fields() {
    using R = WorkstreamReport;
    return json::field_list(
        json::field("id", &R::id), json::field("label", &R::label), json::field("session_id", &R::session_id),
        json::field("prompt", &R::prompt), json::field("source_root", &R::source_root),
        json::field("workspace_path", &R::workspace_path), json::field("isolation", &R::isolation),
        json::field("status", &R::status), json::field("summary", &R::summary),
        json::field("changed_files", &R::changed_files),
        json::field("diff_stats", &R::diff_stats).defaulted(), json::field("diff", &R::diff),
        json::field("verification_runs", &R::verification_runs),
        json::field("debug_packets", &R::debug_packets), json::field("safe_to_merge", &R::safe_to_merge),
        json::field("risk_reasons", &R::risk_reasons),
        json::field("merge_artifact_id", &R::merge_artifact_id).write_null(),
        json::field("started_at", &R::started_at, json::TimestampCodec{}),
        json::field("completed_at", &R::completed_at, json::TimestampCodec{}));
  }
};

}  // namespace kelvane::agentic
