#pragma once
// `kelvane audit`: condenses one saved session (the one named by
// `--session`, else the most recently updated) into an `AuditReport` of
// what was asked, changed, run, refused and verified, printed as a short
// text block or, with `--json`, as a JSON document. It reads the session's
// files only: nothing is written, indexed or fetched.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/support/command_context.hpp"
#include "cli/args.hpp"
#include "json/record.hpp"
#include "session/record/session_event.hpp"
#include "session/record/session_metadata.hpp"
#include "session/record/verification_run.hpp"

namespace kelvane::app {

struct AuditReport {
  std::string session_id;
  std::optional<std::string> title;
  /// The session's directory as displayed (invalid UTF-8 replaced).
  std::string cwd;
  /// The number of user messages.
  std::uint64_t prompts = 0;
  std::vector<std::string> approvals;
  std::vector<std::string> cancellations;
  /// Distinct, in ascending byte order.
  std::vector<std::string> changed_paths;
  std::vector<std::string> commands;
  std::vector<std::string> failed_tools;
  std::vector<repo_profile::VerificationRun> verification_runs;
  /// Every stored turn summary, oldest first.
  std::vector<std::string> turn_summaries;
  std::vector<std::string> errors;

  static constexpr std::string_view json_name = "AuditReport";
  static constexpr auto json_fields() {
    using R = AuditReport;
    return kelvane::json::field_list(
        kelvane::json::field("session_id", &R::session_id),
        kelvane::json::field("title", &R::title).write_null(), kelvane::json::field("cwd", &R::cwd),
        kelvane::json::field("prompts", &R::prompts), kelvane::json::field("approvals", &R::approvals),
        kelvane::json::field("cancellations", &R::cancellations),
        kelvane::json::field("changed_paths", &R::changed_paths),
        kelvane::json::field("commands", &R::commands),
        kelvane::json::field("failed_tools", &R::failed_tools),
        kelvane::json::field("verification_runs", &R::verification_runs),
        kelvane::json::field("turn_summaries", &R::turn_summaries),
        kelvane::json::field("errors", &R::errors));
  }
};

/// The report of a session with `metadata` and the `events` of its log, in
/// log order. Event kinds the report does not speak of are passed over.
AuditReport build_audit_report(const session::SessionMetadata& metadata,
                               std::span<const session::SessionEvent> events);

/// The text form: "Audit <id>", "Workspace: ", the title when there is one,
/// the counts and lists, the verification runs, the latest turn summary and
/// the errors; each line with a line end.
std::string format_audit_report(const AuditReport& report);

/// The JSON form: pretty, keys in declaration order, with a final line end.
/// Throws with the context "serialize audit report".
std::string audit_report_json(const AuditReport& report);

/// Writes the text form to `out`; the report's texts came from outside the
/// program, so a terminal is shown them without control characters.
void print_audit_report(const Output& out, const AuditReport& report);

/// Throws "no saved sessions to audit" when no session is named and there
/// is none, and the session store's error when the session cannot be listed
/// or loaded.
void audit_command(const CommandContext& ctx, const cli::AuditArgs& args);

}  // namespace kelvane::app
