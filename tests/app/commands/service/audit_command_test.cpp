// `kelvane audit`: the report built from a session's events, its text and
// JSON forms, and the command end to end on sessions made through the
// store in a temporary home.
#include "app/commands/service/audit_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/store/metadata_file.hpp"
#include "session/store/session_store.hpp"
#include "support/kelvane_home.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

using LogEvent = session::SessionEvent;
using testing::KelvaneHome;

// One fixed instant for the events built by hand here, so that the expected reports do not depend
// on when the tests run.
const time::Timestamp kAuditAt = time::parse_strict("2025-04-01T08:00:00Z");

// A result whose stored content is `content` as given.
LogEvent stored_raw_result(const std::string& tool, bool success, const std::string& content) {
  // The content goes in as a plain string, so a test can store text that is not JSON, JSON that is
  // not an object, or a summary of the wrong type.
  return LogEvent::ToolResult{
      .at = kAuditAt, .call_id = "c", .name = tool, .success = success, .content = content, .trace = {}};
}

// A result as the tool executor stores it, with `details`.
LogEvent stored_result(const std::string& tool, bool success, const nlohmann::json& details,
                       const std::string& summary = "done") {
  // The report takes paths, commands, exit codes and risk from the nested `details` object and the
  // reason of a failure from `summary`, so these keys have to match what it looks up.
  const nlohmann::json document = {
      {"ok", success}, {"tool", tool}, {"summary", summary}, {"details", details}};
  return stored_raw_result(tool, success, document.dump(2));
}

LogEvent user_said(const std::string& content) {
  return LogEvent::UserMessage{.at = kAuditAt, .content = content, .trace = {}};
}

LogEvent stored_turn_summary(const std::string& detail) {
  return LogEvent::TurnSummary{.at = kAuditAt, .status = "completed", .detail = detail, .trace = {}};
}

// `success` picks the wording in the report: true with "stopped" becomes `acknowledged: stopped`,
// false with "too late" becomes `failed: too late`.
LogEvent stored_cancellation(bool success, const std::string& summary) {
  return LogEvent::CancellationResolved{
      .at = kAuditAt, .success = success, .summary = summary, .request_id = {}, .trace = {}};
}

// The event and the run inside it carry the same fixed time. `success` and `duration_ms` end up in
// the text, so false with 30 ms reads `- failed cargo clippy (30 ms)`.
LogEvent stored_verification(const std::string& command, bool success, std::uint64_t duration_ms) {
  repo_profile::VerificationRun run;
  run.command = command;
  run.working_dir = "/w/shop";
  run.success = success;
  run.duration_ms = duration_ms;
  run.at = kAuditAt;
  return LogEvent::VerificationRun{.at = kAuditAt, .run = run, .trace = {}};
}

session::SessionMetadata audited_session(std::optional<std::string> title = std::nullopt) {
  session::SessionMetadata m;
  m.id = "s-1";
  m.cwd = "/w/shop";
  m.title = std::move(title);
  return m;
}

TEST(AuditReport, AnEmptySessionStillHasEveryLineAndKey) {
  // With no title, turn summary or error, the text form has no line for them at all, while the
  // JSON form keeps their keys with null or an empty array. Readers of the JSON can therefore rely
  // on the keys being present.
  const AuditReport report = build_audit_report(audited_session(), {});
  EXPECT_EQ(format_audit_report(report),
            "Audit s-1\nWorkspace: /w/shop\nPrompts: 0\nChanged paths: none\nCommands: none\n"
            "Failed tools: none\nApprovals: none\nCancellations: none\nVerification: none\n");
  EXPECT_EQ(audit_report_json(report),
            "{\n  \"session_id\": \"s-1\",\n  \"title\": null,\n  \"cwd\": \"/w/shop\",\n  \"prompts\": 0,\n"
            "  \"approvals\": [],\n  \"cancellations\": [],\n  \"changed_paths\": [],\n  \"commands\": [],\n"
            "  \"failed_tools\": [],\n  \"verification_runs\": [],\n  \"turn_summaries\": [],\n"
            "  \"errors\": []\n}\n");
}

TEST(AuditReport, CondensesEachKindOfEventInLogOrder) {
  // Changed paths form a trimmed, sorted set. The repeated b.txt is kept once, " B.txt " loses its
  // spaces, and a rename adds both its ends. Of the array `z`, "", 5 the two strings are kept,
  // even the empty one, and the number is dropped. The path "r" of the failed `read_file` stays
  // out, and the successful result that holds a JSON array instead of an object adds nothing.
  const std::vector<LogEvent> events = {
      user_said("fix the cart"),
      stored_result("write_file", true, {{"path", "b.txt"}}),
      stored_result("write_file", true, {{"path", " B.txt "}}),
      stored_result("apply_patch", true, {{"path", "b.txt"}}),
      stored_result("rename_file", true, {{"from", "b.txt"}, {"to", "a.txt"}}),
      stored_result("apply_multi_patch", true, {{"paths", {"z", "", 5}}}),
      stored_result("bash", true, {{"command", "sleep 9"}, {"timed_out", true}, {"exit_code", 1}}),
      stored_result("bash", true, {{"command", " make "}}),
      stored_result("bash", true, {{"command", "  "}, {"exit_code", 0}}),
      stored_result("bash", true, {{"command", ""}}),
      stored_result("bash", false, {{"command", "cargo test"}, {"exit_code", 101}, {"risk", "slow"}},
                    "tests failed"),
      stored_raw_result("bash", false, "segfault {\"command\":\"x\"}"),
      stored_raw_result("read_file", false, R"({"summary":7,"details":{"path":"r"}})"),
      stored_raw_result("create_dir", true, R"(["not", "an", "object"])"),
      LogEvent::ApprovalResolved{
          .at = kAuditAt, .call_id = "c", .name = "bash", .approved = true, .detail = "", .trace = {}},
      LogEvent::ApprovalResolved{.at = kAuditAt,
                                 .call_id = "c",
                                 .name = "delete_file",
                                 .approved = false,
                                 .detail = "",
                                 .trace = {}},
      stored_cancellation(false, "too late"),
      stored_cancellation(true, "stopped"),
      stored_verification("cargo test", true, 1200),
      stored_verification("cargo clippy", false, 30),
      stored_turn_summary("Status: completed\nChanged paths: b.txt"),
      user_said("again"),
      LogEvent::Error{.at = kAuditAt, .message = "stream broke", .trace = {}},
      stored_turn_summary("Status: stop\nChanged paths: a.txt"),
      LogEvent::SessionClosed{.at = kAuditAt, .reason = "completed"},
  };
  session::SessionMetadata m = audited_session("shop: fix the cart");
  // A lone 0xE9 byte is not valid UTF-8, and nlohmann's default `dump` throws on such a string.
  // Both output forms are therefore expected to show U+FFFD in its place.
  m.cwd = std::string("/w/caf\xe9");
  const AuditReport report = build_audit_report(m, events);

  EXPECT_EQ(report.prompts, 2u);
  // Byte order: the empty path first, upper case before lower case.
  EXPECT_EQ(report.changed_paths, (std::vector<std::string>{"", "B.txt", "a.txt", "b.txt", "z"}));
  // A timeout outranks the exit code, so `sleep 9` shows no "exit 1". Without an exit code the
  // command counts as completed, and a risk is added after the code. The two blank commands are
  // dropped, even the one that has exit code 0.
  EXPECT_EQ(report.commands, (std::vector<std::string>{"sleep 9 (timed out)", "make (completed)",
                                                       "cargo test (exit 101, slow)"}));
  // Failures keep log order, unlike the sorted paths. The fallback "tool failed" is used when no
  // summary text can be read: once because the content is not JSON as a whole, although it
  // contains an object, and once because the summary is the number 7.
  EXPECT_EQ(report.failed_tools,
            (std::vector<std::string>{"bash: tests failed", "bash: tool failed", "read_file: tool failed"}));
  EXPECT_EQ(report.turn_summaries.size(), 2u);
  EXPECT_EQ(report.verification_runs.size(), 2u);
  // The text shows the later of the two turn summaries, with its own line break kept. The empty
  // path leaves nothing before the first comma, and verification runs turn into a list with one
  // line per run.
  EXPECT_EQ(format_audit_report(report),
            "Audit s-1\n"
            "Workspace: /w/caf\ufffd\n"
            "Title: shop: fix the cart\n"
            "Prompts: 2\n"
            "Changed paths: , B.txt, a.txt, b.txt, z\n"
            "Commands: sleep 9 (timed out), make (completed), cargo test (exit 101, slow)\n"
            "Failed tools: bash: tests failed, bash: tool failed, read_file: tool failed\n"
            "Approvals: approved bash, denied delete_file\n"
            "Cancellations: failed: too late, acknowledged: stopped\n"
            "Verification:\n"
            "- passed cargo test (1200 ms)\n"
            "- failed cargo clippy (30 ms)\n"
            "Latest summary:\n"
            "Status: stop\nChanged paths: a.txt\n"
            "Errors: stream broke\n");

  // A plain `json` object sorts its keys, so this parse can check values but says nothing about
  // the order in which the keys were written.
  const nlohmann::json json = nlohmann::json::parse(audit_report_json(report));
  // Unlike the text form, the JSON form keeps both turn summaries, oldest first.
  EXPECT_EQ(json["turn_summaries"], nlohmann::json::array({"Status: completed\nChanged paths: b.txt",
                                                           "Status: stop\nChanged paths: a.txt"}));
  EXPECT_EQ(json["verification_runs"][1]["command"], "cargo clippy");
  EXPECT_EQ(json["cwd"], "/w/caf\ufffd");
  EXPECT_EQ(json["title"], "shop: fix the cart");
}

TEST(AuditReport, LongListsEndInACountOfTheRest) {
  std::vector<LogEvent> events;
  // Thirteen failures are one more than the twelve the text shows, so t13 is replaced by "... 1
  // more". The details are left empty, since a failure line needs just the tool name and the
  // summary.
  for (int i = 1; i <= 13; ++i) events.push_back(stored_result("t" + std::to_string(i), false, {}, "no"));
  // Cancellations and errors have a shorter limit of six, so seven of each is the smallest number
  // that triggers the count.
  for (int i = 1; i <= 7; ++i) events.push_back(stored_cancellation(true, std::to_string(i)));
  for (int i = 1; i <= 7; ++i)
    events.push_back(LogEvent::Error{.at = kAuditAt, .message = "e" + std::to_string(i), .trace = {}});
  const std::string text = format_audit_report(build_audit_report(audited_session(), events));
  // The line breaks at both ends of each expected string pin the whole line: an extra item after
  // the count or text before the label would fail the search.
  for (const char* line : {
           "\nFailed tools: t1: no, t2: no, t3: no, t4: no, t5: no, t6: no, t7: no, t8: no, t9: no, t10: no, "
           "t11: no, t12: no, ... 1 more\n",
           "\nCancellations: acknowledged: 1, acknowledged: 2, acknowledged: 3, acknowledged: 4, "
           "acknowledged: 5, acknowledged: 6, ... 1 more\n",
           "\nErrors: e1, e2, e3, e4, e5, e6, ... 1 more\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

// A session of `events` in `home`, last updated at `updated`; its id.
std::string stored_session(const KelvaneHome& home, const std::vector<LogEvent>& events,
                           time::Timestamp updated, std::optional<std::string> title = std::nullopt) {
  const session::SessionStore store(home.paths().sessions_dir);
  const session::SessionHandle handle =
      store.create_session({.cwd = "/w/shop", .model = "m1", .api_base_url = "http://127.0.0.1:9"});
  for (const LogEvent& event : events) handle.append_event(event);
  // This is a separate value, so the changes below reach the disk through `write_metadata_file`
  // and not through the handle.
  session::SessionMetadata m = handle.snapshot();
  m.updated_at = updated;
  m.title = std::move(title);
  // Written after the events are appended, so that the chosen update time and title are what the
  // command finds in the file.
  session::write_metadata_file(handle.session_dir() / "session.json", m);
  return m.id;
}

TEST(AuditCommand, AuditsTheNamedOrNewestSession) {
  KelvaneHome home;
  // This has to run before a session is stored in the home. An empty store is a failure with exit
  // code 1, and its message goes to standard error so that standard output stays empty for a
  // reader of the report.
  const testing::BinaryResult none = home.kelvane({"audit"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no saved sessions to audit"), std::string::npos) << none.err;

  // Stored without a title, yet its report is expected to say `shop: first`: the last part of the
  // working directory joined with the first prompt.
  const std::string older =
      stored_session(home, {user_said("first")}, time::parse_strict("2025-01-01T00:00:00Z"));
  const std::string newer = stored_session(home, {user_said("second"), user_said("third")},
                                           time::parse_strict("2025-02-01T00:00:00Z"), "Shop");

  struct Case {
    std::vector<std::string> args;
    std::string head;
  };
  // `--latest` gives the same session as no option at all, and `--session` wins when both are
  // given. The older session has one prompt and the newer has two, so the count also shows which
  // log was read.
  const Case cases[] = {
      {{"audit"}, "Audit " + newer + "\nWorkspace: /w/shop\nTitle: Shop\nPrompts: 2\n"},
      {{"audit", "--latest"}, "Audit " + newer + "\n"},
      {{"audit", "--latest", "--session", older},
       "Audit " + older + "\nWorkspace: /w/shop\nTitle: shop: first\nPrompts: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const testing::BinaryResult r = home.kelvane(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A prefix is enough here, because the lines after the prompt count are covered by the report
    // tests above.
    EXPECT_TRUE(r.out.starts_with(c.head)) << r.out;
  }

  // An id that matches no session is repeated in the error, so the user can see what was looked
  // up.
  const testing::BinaryResult unknown =
      home.kelvane({"audit", "--session", "0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("0123456789abcdef0123456789abcdef"), std::string::npos) << unknown.err;
  // The part after `../` names a session that exists, so a plain lookup by path could have a
  // target. The id has to be refused for its form, with a different message from that of an
  // unknown id.
  const testing::BinaryResult unsafe = home.kelvane({"audit", "--session", "../" + newer});
  EXPECT_EQ(unsafe.exit_code, 1);
  EXPECT_NE(unsafe.err.find("invalid session id"), std::string::npos) << unsafe.err;
}

TEST(AuditCommand, JsonFormListsTheTwelveKeysInOrder) {
  KelvaneHome home;
  const std::string id =
      stored_session(home, {user_said("go"), stored_result("write_file", false, {{"path", "x"}}, "denied")},
                     time::now_utc());
  const testing::BinaryResult r = home.kelvane({"audit", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  // `ordered_json` keeps the keys in the order of the text. With plain `json` they would come back
  // sorted and the comparison below could not check the written order.
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "title", "cwd", "prompts", "approvals",
                                            "cancellations", "changed_paths", "commands", "failed_tools",
                                            "verification_runs", "turn_summaries", "errors"}));
  EXPECT_EQ(json["session_id"], id);
  // The path is listed although the write failed, so a changed path means that a tool result named
  // it, not that the file was altered.
  EXPECT_EQ(json["changed_paths"], nlohmann::ordered_json::array({"x"}));
  EXPECT_EQ(json["failed_tools"], nlohmann::ordered_json::array({"write_file: denied"}));
}

TEST(AuditCommand, SessionTextLosesItsControlCharactersOnlyOnATerminal) {
  KelvaneHome home;
  // The title holds an escape sequence ended by a BEL byte and the error holds a screen-clearing
  // one, so two separate fields of the report are tested.
  stored_session(home, {LogEvent::Error{.at = kAuditAt, .message = "bad \x1b[2J screen", .trace = {}}},
                 time::now_utc(), "title \x1b]0;x\x07");
  const testing::BinaryResult piped = home.kelvane({"audit"});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  // Through a pipe the bytes pass unchanged, which keeps the output exact for other programs.
  EXPECT_NE(piped.out.find("Title: title \x1b]0;x\x07\n"), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("Errors: bad \x1b[2J screen\n"), std::string::npos) << piped.out;
  const testing::BinaryResult shown = home.kelvane_on_terminal({"audit"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  // The escape byte alone is replaced by U+FFFD. The rest, `[2J`, stays as harmless visible text,
  // so the reader can tell that something was there.
  EXPECT_NE(shown.out.find("Errors: bad \ufffd[2J screen\n"), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace kelvane::app
