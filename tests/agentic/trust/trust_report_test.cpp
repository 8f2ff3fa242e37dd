/*
 * Checks how a trust report is derived, either from the events of one session or from the reports
 * of several workstreams plus a code map. Small builders make events and workstream reports with
 * just the fields that matter, and the tests compare the score, the gathered lists and the
 * reasons. Both paths end in the same red, yellow or green score, but they judge verification
 * differently: in a session a later run overrides an earlier one, while among workstreams one that
 * passes is enough. The last test covers storing a report as JSON and reading it back.
 */
#include "agentic/trust/trust_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agentic/worker/workstream_report.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/record.hpp"
#include "support/errors.hpp"

namespace kelvane::agentic {
namespace {

using TrustEvent = session::SessionEvent;
using Strings = std::vector<std::string>;

// Returns the invocation itself, which converts to the event type. All calls share one call id, so
// the expected results can't depend on it.
TrustEvent tool(const std::string& name, nlohmann::json arguments) {
  TrustEvent::ToolInvocation call;
  call.call_id = "call_1";
  call.name = name;
  call.arguments = std::move(arguments);
  return call;
}

TrustEvent verified(const std::string& command, bool success) {
  TrustEvent::VerificationRun event;
  event.run.command = command;
  event.run.success = success;
  return event;
}

TrustEvent approval(bool approved, const std::string& detail) {
  TrustEvent::ApprovalResolved event;
  event.approved = approved;
  event.detail = detail;
  return event;
}

TrustEvent workstream_update(const std::string& status, const std::string& summary) {
  TrustEvent::AgenticWorkstreamUpdated event;
  event.status = status;
  event.summary = summary;
  return event;
}

// The arguments are, in order: verification passed, there are risk reasons, files were changed.
// Without a pass the score is red whatever the rest says; with one, a risk or a lack of changes
// lowers green to yellow.
TEST(TrustScore, FollowsTheRule) {
  EXPECT_EQ(trust_score(false, false, true), "red");
  EXPECT_EQ(trust_score(false, true, false), "red");
  EXPECT_EQ(trust_score(true, true, true), "yellow");
  EXPECT_EQ(trust_score(true, false, false), "yellow");
  EXPECT_EQ(trust_score(true, false, true), "green");
}

TEST(TrustFromSession, ScoresTheSessionsEvents) {
  struct Case {
    const char* name;
    std::vector<TrustEvent> events;
    const char* score;
  };
  // The two cases with runs in both orders show that the last verification decides: pass then fail
  // is red, fail then pass is green. A denied approval costs one step, and a merged workstream
  // costs nothing.
  const Case cases[] = {
      {"passing run and a write", {tool("write_file", {{"path", "a.rs"}}), verified("make", true)}, "green"},
      {"passing run and patches through apply_multi_patch only",
       {tool("apply_multi_patch", {{"patches", {{{"path", "a.rs"}, {"patch", "@@ -1 +1 @@\n-a\n+b\n"}}}}}),
        verified("make", true)},
       "green"},
      {"passing run without a write",
       {tool("read_file", {{"path", "a.rs"}}), verified("make", true)},
       "yellow"},
      {"passed then failed",
       {tool("write_file", {{"path", "a"}}), verified("t", true), verified("t", false)},
       "red"},
      {"failed then passed",
       {tool("write_file", {{"path", "a"}}), verified("t", false), verified("t", true)},
       "green"},
      {"no verification", {tool("write_file", {{"path", "a"}})}, "red"},
      {"a denied approval",
       {tool("write_file", {{"path", "a"}}), verified("t", true), approval(false, "x")},
       "yellow"},
      {"a merged workstream",
       {tool("write_file", {{"path", "a"}}), verified("t", true),
        workstream_update("merged", "merged 1 file(s)")},
       "green"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrustReport report = build_trust_report_from_session(c.events);
    EXPECT_EQ(report.score, c.score);
    // Red and a failed or absent verification go together, so the expected flag can be worked out
    // from the score.
    EXPECT_EQ(report.verification_passed, std::string(c.score) != "red");
    if (report.verification_passed) {
      EXPECT_TRUE(report.unresolved_assumptions.empty());
    } else {
      EXPECT_EQ(report.unresolved_assumptions, Strings{"No passing verification was recorded."});
    }
  }
}

TEST(TrustFromSession, GathersFilesCommandsAndReasons) {
  // Mixes good calls with malformed ones. A path or command that isn't a string, a patch list that
  // isn't a list, and arguments that aren't an object must each be passed over without an error
  // and without losing the events after them.
  const std::vector<TrustEvent> events = {
      tool("read_file", {{"path", "src/b.rs"}}),
      tool("read_file", {{"path", "src/b.rs"}}),
      tool("git_diff", {{"path", "src/a.rs"}}),
      tool("read_file", {{"path", 7}}),
      tool("bash", {{"command", "cargo test"}}),
      tool("bash", {{"command", 3}}),
      tool("Bash", {{"command", "ignored: names are exact"}}),
      tool("rename_file", {{"from", "old.rs"}, {"to", "new.rs"}}),
      tool("delete_file", {{"path", 5}, {"from", "not consulted"}}),
      tool("apply_patch", {{"path", "z.rs"}}),
      tool("apply_multi_patch",
           {{"patches", {{{"path", "m/one.rs"}}, {{"path", 4}}, {{"path", "m/two.rs"}}}}}),
      tool("apply_multi_patch", {{"patches", "not a list"}}),
      tool("write_file", {{"path", "z.rs"}}),
      tool("write_file", nlohmann::json::array({"path", "a"})),
      approval(false, "  rm -rf target  \r\nsecond line"),
      approval(true, "allowed"),
      verified("cargo test", false),
      workstream_update("running", "worker-1 running in /tmp/ws"),
      workstream_update("merged", "merged 2 file(s)"),
      verified("cargo build", true),
  };
  const TrustReport report = build_trust_report_from_session(events);
  // File lists are sorted and free of repeats: b.rs is read twice and a.rs is seen later through
  // git_diff, yet each appears once, a.rs first.
  EXPECT_EQ(report.files_inspected, (Strings{"src/a.rs", "src/b.rs"}));
  // A rename counts under its old name. The deletion with a numeric path adds nothing, since
  // `from` is not a fallback there, and z.rs appears once although it was patched and then
  // written.
  EXPECT_EQ(report.files_changed, (Strings{"m/one.rs", "m/two.rs", "old.rs", "z.rs"}));
  // Commands keep event order and repeats: the first "cargo test" comes from the bash call, the
  // other two entries from the verification runs.
  EXPECT_EQ(report.commands_run, (Strings{"cargo test", "cargo test", "cargo build"}));
  // A denial keeps just the first line of its detail, trimmed of spaces and the carriage return.
  // The approved request and the merged update give no reason, while the running update gives its
  // summary.
  EXPECT_EQ(report.risk_reasons, (Strings{"approval denied: rm -rf target", "worker-1 running in /tmp/ws"}));
  EXPECT_TRUE(report.verification_passed);
  // The last run passed, so the earlier failure doesn't make this red; the two risk reasons hold
  // it at yellow.
  EXPECT_EQ(report.score, "yellow");
  EXPECT_TRUE(report.id.starts_with("trust_"));
  EXPECT_EQ(report.id.size(), 6u + 32u);
}

// Builds a report from (command, success) pairs, kept in the order given, as a failed run followed
// by a passing one stands for a repair.
WorkstreamReport workstream(std::vector<std::pair<std::string, bool>> runs, Strings changed, Strings risks) {
  WorkstreamReport report;
  for (const auto& [command, success] : runs) {
    repo_profile::VerificationRun run;
    run.command = command;
    run.success = success;
    report.verification_runs.push_back(run);
  }
  for (const std::string& path : changed) report.changed_files.push_back(ChangedFile{path, "modified"});
  report.risk_reasons = std::move(risks);
  return report;
}

// Numbering from 100 keeps the names at equal width, so text order matches number order; with
// plain numbers "f10" would sort before "f2".
CodeMapReport map_with_files(int count) {
  CodeMapReport map;
  for (int i = 0; i < count; ++i) map.files_sampled.push_back("f" + std::to_string(100 + i));
  return map;
}

TEST(TrustFromWorkstreams, WithoutWorkstreamsIsRed) {
  const TrustReport report = build_trust_report_from_workstreams({}, map_with_files(45));
  EXPECT_EQ(report.score, "red");
  EXPECT_FALSE(report.verification_passed);
  EXPECT_EQ(report.unresolved_assumptions, Strings{"No worker produced a passing verification run."});
  // Of the 45 sampled files the first 30 are taken, f100 to f129.
  ASSERT_EQ(report.files_inspected.size(), 30u);
  EXPECT_EQ(report.files_inspected.front(), "f100");
  EXPECT_EQ(report.files_inspected.back(), "f129");
  EXPECT_TRUE(report.files_changed.empty());
  EXPECT_TRUE(report.commands_run.empty());
  EXPECT_TRUE(report.risk_reasons.empty());
}

TEST(TrustFromWorkstreams, CountsEveryWorkstream) {
  struct Case {
    const char* name;
    std::vector<WorkstreamReport> workstreams;
    const char* score;
  };
  // The first case is yellow, not red, because one worker's pass is enough; the other worker's
  // risk reason keeps it from green. In the second, both pass but no file changed, which also
  // gives yellow.
  const Case cases[] = {
      {"one clean pass, one failure",
       {workstream({{"make test", true}}, {"a.rs"}, {}),
        workstream({{"make test", false}}, {"b.rs"}, {"verification did not pass"})},
       "yellow"},
      {"all pass, nothing changed",
       {workstream({{"make", true}}, {}, {}), workstream({{"make", true}}, {}, {})},
       "yellow"},
      {"repaired", {workstream({{"make", false}, {"make", true}}, {"a.rs"}, {})}, "green"},
      {"nothing passed", {workstream({{"make", false}}, {"a.rs"}, {})}, "red"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_trust_report_from_workstreams(c.workstreams, map_with_files(2)).score, c.score);
  }

  const TrustReport report = build_trust_report_from_workstreams(
      {workstream({{"make test", true}}, {"src/b.rs", "src/a.rs"}, {"x"}),
       workstream({{"make test", false}, {"make lint", true}}, {"src/a.rs"}, {"x", "y"})},
      map_with_files(2));
  // Changed files are merged across workstreams, sorted and without repeats, while commands and
  // risk reasons are joined in workstream order with repeats kept, so "x" appears twice.
  EXPECT_EQ(report.files_changed, (Strings{"src/a.rs", "src/b.rs"}));
  EXPECT_EQ(report.commands_run, (Strings{"make test", "make test", "make lint"}));
  EXPECT_EQ(report.risk_reasons, (Strings{"x", "x", "y"}));
  EXPECT_EQ(report.files_inspected, (Strings{"f100", "f101"}));
  // The second workstream's failed "make test" leaves no open assumption, since passing runs
  // exist.
  EXPECT_TRUE(report.unresolved_assumptions.empty());
}

TEST(TrustReportRecord, ReadsBackAndNeedsEveryKey) {
  const TrustReport report = build_trust_report_from_session({tool("write_file", {{"path", "a"}})});
  const nlohmann::json value = nlohmann::json::parse(json::write_record(report));
  // nlohmann::json keeps object keys sorted, so begin() is the alphabetically first key.
  EXPECT_EQ(value.begin().key(), "commands_run");
  EXPECT_EQ(json::read_record<TrustReport>(json::from_nlohmann(value)), report);

  nlohmann::json without = value;
  // The list is empty in this report, yet its key is still required: a missing list is an error,
  // not read as an empty one.
  without.erase("risk_reasons");
  EXPECT_EQ(std::string(testing::error_of([&] {
                          json::read_record<TrustReport>(json::from_nlohmann(without));
                        }).what()),
            "missing field `risk_reasons`");
  EXPECT_EQ(std::string(testing::error_of([&] {
                          // A value that isn't an object is refused with a message naming both
                          // what was found and the record that was expected.
                          json::read_record<TrustReport>(json::from_nlohmann(nlohmann::json("text")));
                        }).what()),
            "invalid type: string \"text\", expected struct TrustReport");
}

}  // namespace
}  // namespace kelvane::agentic
