#pragma once
// Trust reports: how far the outcome of an agentic run, or of a saved
// session, can be relied on. A score ("green", "yellow" or "red"), what was
// looked at and changed, which commands ran, whether verification passed,
// what is unresolved and what speaks against the result.
//
// Both builders are pure apart from taking the current time and a fresh
// id, and neither fails: values of the wrong shape are passed over.
//
// Uses: the session event records and the workstream reports.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentic/code_map/code_map_report.hpp"
#include "json/record.hpp"
#include "json/timestamp_codec.hpp"
#include "session/record/session_event.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {

struct WorkstreamReport;

struct TrustReport {
  /// "trust_" and 32 hex digits.
  std::string id;
  time::Timestamp generated_at{};
  /// "green", "yellow" or "red" (`trust_score`).
  std::string score;
  std::vector<std::string> files_inspected;
  /// Sorted by byte, without repeats.
  std::vector<std::string> files_changed;
  /// In order, repeats included.
  std::vector<std::string> commands_run;
  bool verification_passed = false;
  /// Empty, or the one sentence saying that no verification passed.
  std::vector<std::string> unresolved_assumptions;
  /// In order, repeats included.
  std::vector<std::string> risk_reasons;

  bool operator==(const TrustReport&) const = default;

  static constexpr std::string_view json_name = "TrustReport";
  static constexpr auto json_fields() {
    using R = TrustReport;
    return json::field_list(
        json::field("id", &R::id), json::field("generated_at", &R::generated_at, json::TimestampCodec{}),
        json::field("score", &R::score), json::field("files_inspected", &R::files_inspected),
        json::field("files_changed", &R::files_changed), json::field("commands_run", &R::commands_run),
        json::field("verification_passed", &R::verification_passed),
        json::field("unresolved_assumptions", &R::unresolved_assumptions),
        json::field("risk_reasons", &R::risk_reasons));
  }
};

/// Files of the code map's sample a run's report names as inspected.
inline constexpr std::size_t kTrustInspectedFiles = 30;

inline constexpr std::string_view kNoWorkerPassed = "No worker produced a passing verification run.";
inline constexpr std::string_view kNoSessionPass = "No passing verification was recorded.";

/// "red" without passing verification; else "yellow" when there is a risk
/// reason or no changed file; else "green".
std::string_view trust_score(bool verification_passed, bool any_risk, bool any_change);

/// The report of an agentic run from its workstream reports (worker order)
/// and its code map: passed when any verification run of any workstream
/// passed; the changed paths of all workstreams as a sorted set; every
/// verification command and every risk reason in order; the first 30
/// sampled files of the map as inspected.
TrustReport build_trust_report_from_workstreams(const std::vector<WorkstreamReport>& workstreams,
                                                const CodeMapReport& code_map);

/// The report of a saved session from its events, oldest first: bash
/// commands and verification runs as commands (the latest verification run
/// decides whether it passed), read_file and git_diff paths as inspected,
/// the paths of the writing tools as changed, denied approvals and
/// workstream updates other than "merged" as risk reasons.
TrustReport build_trust_report_from_session(const std::vector<session::SessionEvent>& events);

}  // namespace kelvane::agentic
