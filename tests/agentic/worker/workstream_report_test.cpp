/*
 * Pins the stored form of workstream reports and debug packets, in both directions. One filled-in
 * sample report is written as text with fields in a fixed order and as a JSON value with sorted
 * keys, then read back and compared. Other tests edit parts of that sample to check the reader's
 * defaults and error texts, timestamps, empty lists and paths that cannot be written. The expected
 * texts are literals, so renaming or reordering a field breaks them.
 */
#include "agentic/worker/workstream_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "json/nlohmann_bridge.hpp"
#include "json/read_error.hpp"

namespace kelvane::agentic {
namespace {

using namespace std::chrono_literals;

time::Timestamp report_time(std::chrono::nanoseconds since_epoch) { return time::Timestamp(since_epoch); }

// 2026-01-02T03:04:05Z
constexpr std::chrono::seconds kBase{1767323045};

DebugPacket sample_packet() {
  DebugPacket p;
  p.id = "debug_00000000000000000000000000000001";
  p.command = "cargo test";
  p.fingerprint = "0123456789abcdef";
  p.stdout_summary = "out";
  p.stderr_summary = "error in src/lib.rs";
  p.suspected_files = {"src/lib.rs"};
  p.created_at = report_time(kBase);
  return p;
}

// Later tests edit element 0 of changed_files, diff_stats and debug_packets, so these lists must
// keep an entry. merge_artifact_id stays unset, which the null checks rely on.
WorkstreamReport sample_report() {
  WorkstreamReport r;
  r.id = "ws_00000000000000000000000000000002";
  r.label = "worker-1";
  r.session_id = "00000000000000000000000000000003";
  r.prompt = "do it";
  r.source_root = "/src/repo";
  r.workspace_path = "/data/agentic/workspaces/ws_00000000000000000000000000000002";
  r.isolation = "git_worktree";
  r.status = "needs_review";
  r.summary = "1 changed file, 1 verification run";
  r.changed_files = {{"a b.txt", "modified"}};
  r.diff_stats = {{"a b.txt", "modified", 2, 1}};
  r.diff = "diff --git\n";
  repo_profile::VerificationRun run;
  run.command = "cargo test";
  run.working_dir = ".";
  run.at = report_time(kBase);
  r.verification_runs = {run};
  r.debug_packets = {sample_packet()};
  r.safe_to_merge = false;
  r.risk_reasons = {"verification did not pass"};
  r.started_at = report_time(kBase);
  // One second after the start, so a writer or reader that swapped the two times would break the
  // expected text or the comparison.
  r.completed_at = report_time(kBase + 1s);
  return r;
}

TEST(WorkstreamReportRecord, TextFormKeepsFieldOrderAndWritesNullForNoMerge) {
  // With the two nested lists emptied, the literal below covers the report's own fields and its
  // flat lists; packets have a text test of their own.
  WorkstreamReport r = sample_report();
  r.verification_runs.clear();
  r.debug_packets.clear();
  EXPECT_EQ(
      r.serialize(),
      R"({"id":"ws_00000000000000000000000000000002","label":"worker-1",)"
      R"("session_id":"00000000000000000000000000000003","prompt":"do it","source_root":"/src/repo",)"
      R"("workspace_path":"/data/agentic/workspaces/ws_00000000000000000000000000000002",)"
      R"("isolation":"git_worktree","status":"needs_review","summary":"1 changed file, 1 verification run",)"
      R"("changed_files":[{"path":"a b.txt","status":"modified"}],)"
      R"("diff_stats":[{"path":"a b.txt","status":"modified","additions":2,"deletions":1}],)"
      R"("diff":"diff --git\n","verification_runs":[],"debug_packets":[],"safe_to_merge":false,)"
      R"("risk_reasons":["verification did not pass"],"merge_artifact_id":null,)"
      R"("started_at":"2026-01-02T03:04:05Z","completed_at":"2026-01-02T03:04:06Z"})");
}

TEST(WorkstreamReportRecord, ValueFormSortsKeysAndReadsBack) {
  const WorkstreamReport r = sample_report();
  const nlohmann::json value = r.to_value();
  std::string keys;
  // nlohmann::json keeps object keys in a sorted map, so this order is alphabetical and says
  // nothing about the text form's order.
  for (const auto& [k, v] : value.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "changed_files,completed_at,debug_packets,diff,diff_stats,id,isolation,label,merge_artifact_id,"
            "prompt,risk_reasons,safe_to_merge,session_id,source_root,started_at,status,summary,"
            "verification_runs,workspace_path,");
  EXPECT_TRUE(value["merge_artifact_id"].is_null());
  std::string packet_keys;
  for (const auto& [k, v] : value["debug_packets"][0].items()) packet_keys += k + ",";
  EXPECT_EQ(packet_keys, "command,created_at,fingerprint,id,stderr_summary,stdout_summary,suspected_files,");
  // Reading goes by key name, so the sorted value and the field-ordered text must both give back
  // the same report.
  EXPECT_EQ(WorkstreamReport::deserialize(value), r);
  // Through the stored text as well.
  EXPECT_EQ(WorkstreamReport::deserialize(nlohmann::json::parse(r.serialize())), r);
}

TEST(WorkstreamReportRecord, MergeArtifactIdNullAbsentOrSet) {
  nlohmann::json value = sample_report().to_value();
  // Null and a missing key both read as no merge; a string sets the id.
  value["merge_artifact_id"] = nullptr;
  EXPECT_EQ(WorkstreamReport::deserialize(value).merge_artifact_id, std::nullopt);
  value.erase("merge_artifact_id");
  EXPECT_EQ(WorkstreamReport::deserialize(value).merge_artifact_id, std::nullopt);
  value["merge_artifact_id"] = "ag_1";
  EXPECT_EQ(WorkstreamReport::deserialize(value).merge_artifact_id, "ag_1");
}

// Turns the outcome into one comparable text: the error message, or "read" on success. Only
// json::ReadError is caught, so another kind of exception escapes and fails the test.
std::string report_read_error(const nlohmann::json& value) {
  try {
    (void)WorkstreamReport::deserialize(value);
  } catch (const json::ReadError& e) {
    return e.what();
  }
  return "read";
}

TEST(WorkstreamReportRecord, ReadingRules) {
  const nlohmann::json good = sample_report().to_value();
  // Counts must be unsigned integers in the JSON itself: -1 is refused as a value, and 1.0 is
  // refused as a type even though it is whole. Status and isolation accept unknown words, and
  // diff_stats may be absent while debug_packets and verification_runs may not.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    // Null means the report must be refused but the message is not pinned, as for the bad
    // timestamp.
    const char* want;  // "read" when the report reads
  } cases[] = {
      {"no diff_stats defaults", [](nlohmann::json& v) { v.erase("diff_stats"); }, "read"},
      {"no debug_packets", [](nlohmann::json& v) { v.erase("debug_packets"); },
       "missing field `debug_packets`"},
      {"no verification_runs", [](nlohmann::json& v) { v.erase("verification_runs"); },
       "missing field `verification_runs`"},
      {"running object names label first",
       [](nlohmann::json& v) {
         // Replaces the whole object with four keys. Several fields are now absent, and label is
         // named because it is the first missing one in field order, right after id.
         v = nlohmann::json{
             {"id", "ws_1"}, {"source_root", "/r"}, {"status", "running"}, {"workspace_path", "/w"}};
       },
       "missing field `label`"},
      {"any status", [](nlohmann::json& v) { v["status"] = "cancelled"; }, "read"},
      {"any isolation", [](nlohmann::json& v) { v["isolation"] = "something new"; }, "read"},
      {"safe_to_merge as string", [](nlohmann::json& v) { v["safe_to_merge"] = "true"; },
       "invalid type: string \"true\", expected a boolean"},
      {"negative additions", [](nlohmann::json& v) { v["diff_stats"][0]["additions"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"zero additions", [](nlohmann::json& v) { v["diff_stats"][0]["additions"] = 0; }, "read"},
      {"fractional deletions", [](nlohmann::json& v) { v["diff_stats"][0]["deletions"] = 1.0; },
       "invalid type: floating point `1.0`, expected u64"},
      {"unknown keys everywhere",
       [](nlohmann::json& v) {
         // Unknown keys are tolerated at the top level and inside changed files, diff stats and
         // packets, with an array, a number, null or an object as their value.
         v["extra"] = nlohmann::json::array({1, 2});
         v["changed_files"][0]["x"] = 1;
         v["diff_stats"][0]["x"] = nullptr;
         v["debug_packets"][0]["x"] = {{"y", 1}};
       },
       "read"},
      {"timestamp not RFC 3339", [](nlohmann::json& v) { v["started_at"] = "yesterday"; }, nullptr},
      {"not an object", [](nlohmann::json& v) { v = 5; },
       "invalid type: integer `5`, expected struct WorkstreamReport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one edit from leaking into the next.
    nlohmann::json v = good;
    c.edit(v);
    const std::string got = report_read_error(v);
    if (c.want == nullptr) {
      EXPECT_NE(got, "read");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(WorkstreamReportRecord, UnknownKeysAreNotWrittenBack) {
  nlohmann::json v = sample_report().to_value();
  v["extra"] = 1;
  v["changed_files"][0]["x"] = 1;
  const std::string text = WorkstreamReport::deserialize(v).serialize();
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // The quotes belong to the search, so an x inside a longer word does not count.
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
}

TEST(WorkstreamReportRecord, TimestampsReadWithOffsetAndWriteInUtc) {
  nlohmann::json v = sample_report().to_value();
  // 05:04:05 at +02:00 is 03:04:05 in UTC, the same instant as kBase; the offset itself is not
  // kept.
  v["started_at"] = "2026-01-02T05:04:05+02:00";
  const WorkstreamReport r = WorkstreamReport::deserialize(v);
  EXPECT_EQ(r.started_at, report_time(kBase));
  EXPECT_NE(r.serialize().find(R"("started_at":"2026-01-02T03:04:05Z")"), std::string::npos);

  // Fractions print in groups of three digits, with no more groups than the value needs: 500ms
  // gives .500, 1us gives .000001, 1ns takes nine digits, and zero leaves out the point as well.
  struct Case {
    std::chrono::nanoseconds fraction;
    const char* want;
  } cases[] = {
      {500ms, "2026-01-02T03:04:05.500Z"},
      {1us, "2026-01-02T03:04:05.000001Z"},
      {1ns, "2026-01-02T03:04:05.000000001Z"},
      {0ns, "2026-01-02T03:04:05Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    WorkstreamReport w = sample_report();
    w.completed_at = report_time(kBase + c.fraction);
    EXPECT_NE(w.serialize().find(std::string("\"completed_at\":\"") + c.want + "\""), std::string::npos);
  }
}

TEST(WorkstreamReportRecord, EmptyListsRoundTrip) {
  WorkstreamReport r = sample_report();
  r.changed_files.clear();
  r.diff_stats.clear();
  r.verification_runs.clear();
  r.debug_packets.clear();
  r.risk_reasons.clear();
  // An empty list is written as [] and not left out; the reader refuses a report that lacks
  // verification_runs or debug_packets.
  EXPECT_NE(r.serialize().find(R"("changed_files":[])"), std::string::npos);
  EXPECT_EQ(WorkstreamReport::deserialize(r.to_value()), r);
}

TEST(WorkstreamReportRecord, PathNotValidUtf8FailsEveryWrite) {
  WorkstreamReport r = sample_report();
  // The byte 0xff cannot occur in UTF-8, so this path has no valid JSON string.
  r.workspace_path = "/tmp/bad\xff";
  // Form 0 writes the text and form 1 builds the value; both must throw rather than drop or
  // replace the byte.
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form);
    try {
      if (form == 0) {
        (void)r.serialize();
      } else {
        (void)r.to_value();
      }
      ADD_FAILURE() << "written";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
  }
}

TEST(DebugPacketRecord, PrettyFormInFieldOrder) {
  DebugPacket p = sample_packet();
  EXPECT_EQ(p.pretty(),
            "{\n"
            "  \"id\": \"debug_00000000000000000000000000000001\",\n"
            "  \"command\": \"cargo test\",\n"
            "  \"fingerprint\": \"0123456789abcdef\",\n"
            "  \"stdout_summary\": \"out\",\n"
            "  \"stderr_summary\": \"error in src/lib.rs\",\n"
            "  \"suspected_files\": [\n"
            "    \"src/lib.rs\"\n"
            "  ],\n"
            "  \"created_at\": \"2026-01-02T03:04:05Z\"\n"
            "}");
  // An empty list stays on one line even in the pretty form.
  p.suspected_files.clear();
  EXPECT_NE(p.pretty().find("\"suspected_files\": [],\n"), std::string::npos);
}

TEST(WorkstreamReportRecord, FailedWorkerShapeRoundTrips) {
  // session_id, prompt, the diff and the lists other than risk_reasons keep their defaults; a
  // report of a worker that failed this early must still survive a write and a read.
  WorkstreamReport r;
  r.id = "ws_00000000000000000000000000000009";
  r.label = "failed-worker";
  r.source_root = "/src/repo";
  r.workspace_path = "/src/repo";
  r.isolation = "failed";
  r.status = "failed";
  r.summary = "create isolated workspace";
  r.risk_reasons = {r.summary};
  r.started_at = r.completed_at = report_time(kBase);
  EXPECT_EQ(WorkstreamReport::deserialize(r.to_value()), r);
}

}  // namespace
}  // namespace kelvane::agentic
