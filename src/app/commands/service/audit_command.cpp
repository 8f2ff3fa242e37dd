/*
 * Reduces a session's event log to an `AuditReport` and prints it. `audit_command` picks and loads
 * the session, `build_audit_report` walks the events once in log order, and the report then goes
 * out as text or JSON. Stored tool results are parsed along the way to recover failure summaries,
 * changed paths and commands. Both forms start from the same report, but the text shortens lists
 * and shows only the last turn summary, while the JSON holds them in full.
 */
#include "app/commands/service/audit_command.hpp"

#include <set>
#include <utility>
#include <variant>

#include "app/support/turn_summary.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/parse.hpp"
#include "json/pretty.hpp"
#include "session/store/session_store.hpp"
#include "text/unicode.hpp"

namespace kelvane::app {
namespace {

constexpr std::size_t kAuditItemLimit = 12;
constexpr std::size_t kAuditShortListLimit = 6;

// What a stored tool result document says of its call. A content that is
// not JSON still counts as a result, with the summary "tool failed" and no
// details.
struct StoredToolResult {
  std::string summary = "tool failed";
  json::Data document;
  // Points into `document`, so it is valid only while this object stays in place; a copied or
  // moved object would still point into the old one. Null when the content is not JSON or has no
  // "details".
  const nlohmann::json* details = nullptr;
};

void read_stored_tool_result(std::string_view content, StoredToolResult& out) {
  std::optional<json::Value> parsed = json::parse_if_valid(content);
  if (!parsed) return;
  // The document must be stored in `out` before members are looked up, because `details` refers to
  // the stored copy.
  out.document = json::to_data(std::move(*parsed));
  // Valid JSON without a string "summary" keeps the default text.
  if (const std::string* summary = json::string_member(out.document, "summary")) out.summary = *summary;
  out.details = json::find_member(out.document, "details");
}

}  // namespace

AuditReport build_audit_report(const session::SessionMetadata& metadata,
                               std::span<const session::SessionEvent> events) {
  using Event = session::SessionEvent;
  AuditReport report;
  // Shared by all tool results, so a path touched by several calls is reported once, and in sorted
  // order.
  std::set<std::string> changed_paths;
  // Seven kinds count; looking each up costs far less to compile than a
  // visit over every kind of event.
  for (const Event& event : events) {
    const auto& value = event.value;
    if (std::holds_alternative<Event::UserMessage>(value)) {
      ++report.prompts;
    } else if (const auto* approval = std::get_if<Event::ApprovalResolved>(&value)) {
      // Gives entries such as "approved shell" or "denied shell", so one list holds both outcomes
      // in log order.
      report.approvals.push_back((approval->approved ? "approved " : "denied ") + approval->name);
    } else if (const auto* cancel = std::get_if<Event::CancellationResolved>(&value)) {
      report.cancellations.push_back((cancel->success ? "acknowledged: " : "failed: ") + cancel->summary);
    } else if (const auto* summary = std::get_if<Event::TurnSummary>(&value)) {
      report.turn_summaries.push_back(summary->detail);
    } else if (const auto* run = std::get_if<Event::VerificationRun>(&value)) {
      report.verification_runs.push_back(run->run);
    } else if (const auto* error = std::get_if<Event::Error>(&value)) {
      report.errors.push_back(error->message);
    } else if (const auto* tool = std::get_if<Event::ToolResult>(&value)) {
      StoredToolResult result;
      read_stored_tool_result(tool->content, result);
      // Called for failed calls as well as successful ones, with null details when the content
      // could not be read. The success flag only decides the entry in `failed_tools`.
      collect_tool_effects(tool->name, result.details, changed_paths, report.commands);
      if (!tool->success) report.failed_tools.push_back(tool->name + ": " + result.summary);
    }
  }
  report.session_id = metadata.id;
  report.title = metadata.title;
  report.cwd = text::utf8_lossy(metadata.cwd.native());
  report.changed_paths.assign(changed_paths.begin(), changed_paths.end());
  return report;
}

// The title, latest summary and errors are left out when there are none, whereas the other lines
// are printed even for empty lists.
std::string format_audit_report(const AuditReport& report) {
  std::string out = "Audit " + report.session_id + "\n";
  out += "Workspace: " + report.cwd + "\n";
  if (report.title) out += "Title: " + *report.title + "\n";
  out += "Prompts: " + std::to_string(report.prompts) + "\n";
  out += "Changed paths: " + format_summary_items(report.changed_paths, kAuditItemLimit) + "\n";
  out += "Commands: " + format_summary_items(report.commands, kAuditItemLimit) + "\n";
  out += "Failed tools: " + format_summary_items(report.failed_tools, kAuditItemLimit) + "\n";
  out += "Approvals: " + format_summary_items(report.approvals, kAuditItemLimit) + "\n";
  out += "Cancellations: " + format_summary_items(report.cancellations, kAuditShortListLimit) + "\n";
  if (report.verification_runs.empty()) {
    out += "Verification: none\n";
  } else {
    out += "Verification:\n";
    for (const repo_profile::VerificationRun& run : report.verification_runs) {
      // A run of "make test" that succeeded in 1200 ms reads "- passed make test (1200 ms)".
      out += std::string("- ") + (run.success ? "passed " : "failed ") + run.command + " (" +
             std::to_string(run.duration_ms) + " ms)\n";
    }
  }
  // Summaries are collected in log order, so the last element is the newest.
  if (!report.turn_summaries.empty()) out += "Latest summary:\n" + report.turn_summaries.back() + "\n";
  if (!report.errors.empty())
    out += "Errors: " + format_summary_items(report.errors, kAuditShortListLimit) + "\n";
  return out;
}

std::string audit_report_json(const AuditReport& report) {
  return with_context("serialize audit report",
                      [&] { return json::pretty_from_compact(json::write_record(report)) + "\n"; });
}

void print_audit_report(const Output& out, const AuditReport& report) {
  out.print_outside(format_audit_report(report));
}

void audit_command(const CommandContext& ctx, const cli::AuditArgs& args) {
  // Without the state database: an audit only reads, so nothing is indexed.
  const session::SessionStore store(ctx.paths.sessions_dir);
  std::string id;
  if (args.session) {
    id = *args.session;
  } else {
    // The listing is used only to find an id; its first entry is taken, so the default depends on
    // the store's order, newest first. A session named by the user skips this step.
    const std::vector<session::SessionMetadata> sessions = store.list_sessions();
    if (sessions.empty()) throw Error("no saved sessions to audit");
    id = sessions.front().id;
  }
  const session::LoadedSession loaded = store.load(id);
  const AuditReport report = build_audit_report(loaded.metadata, loaded.events);
  if (args.json) {
    // JSON takes the same output route as the text, as its strings also come from the session log.
    ctx.out.print_outside(audit_report_json(report));
  } else {
    print_audit_report(ctx.out, report);
  }
}

}  // namespace kelvane::app
