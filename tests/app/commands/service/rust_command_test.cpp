// End to end: `kelvane rust audit|repair|ci-diagnose` with the built binary
// against the stand-in service, on scratch git repositories: what is sent,
// what is recorded and printed, and when the working tree changes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "state/artifact_store.hpp"
#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/kelvane_home.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

namespace hosted = kelvane::testing::hosted;
namespace stdfs = std::filesystem;
using kelvane::testing::BinaryResult;

// Audit and repair post to separate paths, and their bodies also differ in repair.enabled.
constexpr const char* kAudit = "/v1/rust/audit";
constexpr const char* kRepair = "/v1/rust/audit-repair";
constexpr const char* kCi = "/v1/rust/ci-diagnose";

// The two versions differ only in the middle line, which yields the "-    1" and "+    2" lines
// that the tests look for in diffs.
constexpr const char* kLib = "pub fn one() -> u32 {\n    1\n}\n";
constexpr const char* kFixedLib = "pub fn one() -> u32 {\n    2\n}\n";

// googletest builds a new fixture for each test, so each one starts with a freshly committed
// repository, an empty temporary directory and its own service. The binary runs as a child process
// with env(): its requests arrive at svc_, and its records land below home_, where reports() reads
// them back.
class RustCommandTest : public ::testing::Test {
 protected:
  RustCommandTest() {
    // Both directories must exist before the first git call, which runs inside repo() with TMPDIR
    // set to tmp().
    stdfs::create_directories(repo());
    stdfs::create_directories(tmp());
    git({"init", "-q", "."});
    write("Cargo.toml", "[package]\nname = \"demo\"\n");
    write("src/lib.rs", kLib);
    // This file, the key and the build output are committed like the sources, so git lists them as
    // tracked. Their absence from the sent archive is therefore the command's own filtering and
    // not an effect of ignore rules.
    write(".env", "API_TOKEN=hunter2\n");
    write("deploy/id_ed25519", "private key\n");
    write("target/debug/demo", "binary\n");
    commit();
  }

  stdfs::path repo() const { return home_.path() / "repo"; }
  stdfs::path tmp() const { return home_.path() / "tmp"; }

  testing::EnvMap env() const {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = svc_.base_url();
    env["KELVANE_API_KEY"] = "k1";
    // Temporary files of the binary go here, which is what lets tmp_is_empty() notice leftovers.
    env["TMPDIR"] = tmp().string();
    // Makes git skip the machine's system-wide configuration, so that settings there cannot change
    // the diffs.
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    return env;
  }
  BinaryResult kelvane(const std::vector<std::string>& args) const { return kelvane_in(repo(), args); }
  BinaryResult kelvane_in(const stdfs::path& dir, const std::vector<std::string>& args) const {
    return testing::run_kelvane(args, env(), dir);
  }

  std::string git(const std::vector<std::string>& args, const stdfs::path& dir = {}) const {
    const BinaryResult r = testing::run_binary("git", args, env(), dir.empty() ? repo() : dir);
    // EXPECT is used because googletest's ASSERT macros need a function returning void. A failed
    // git call is recorded and the test carries on with whatever was printed.
    EXPECT_EQ(r.exit_code, 0) << "git failed: " << r.err;
    return r.out;
  }
  void commit() {
    git({"add", "-A"});
    // The identity is given on the command line because git refuses to commit without one and the
    // test home need not configure it.
    git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "c"});
  }
  void write(const std::string& relative, const std::string& text) const {
    testing::write_text(repo() / relative, text);
  }
  std::string read(const std::string& relative) const { return testing::read_text(repo() / relative); }

  /// The patch that turns `kLib` into `kFixedLib`.
  std::string fix_patch() {
    // The patch comes from git itself: write the fixed file, take the diff, then restore the file
    // from the index, which still holds the committed text. The restore discards uncommitted edits
    // to src/lib.rs, so call this before making any.
    write("src/lib.rs", kFixedLib);
    const std::string patch = git({"diff"});
    git({"checkout", "--", "src/lib.rs"});
    return patch;
  }

  /// The one recorded request to `path`, parsed.
  nlohmann::json sent(const char* path) const {
    const auto requests = svc_.requests_to("POST", path);
    EXPECT_EQ(requests.size(), 1u);
    // The count above is only an EXPECT and does not stop the function, so an empty list must be
    // caught before front().
    return requests.empty() ? nlohmann::json() : requests.front().json();
  }
  /// The names in a sent archive.
  std::string archive_listing(const nlohmann::json& body) const {
    // Written beside the repository, not in it, so that it cannot turn up in a later snapshot.
    const stdfs::path file = home_.path() / "archive.b64";
    testing::write_text(file, body["repo"]["archive_base64"].get<std::string>());
    // The path is passed as $1, with "sh" filling $0, so the shell does not interpret it. tar
    // prints one name per line in archive order, which means that callers comparing the whole text
    // check the order as well.
    const BinaryResult r =
        testing::run_binary("/bin/sh", {"-c", "base64 -d \"$1\" | tar -tf -", "sh", file.string()}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Audit, repair and ci-diagnose answers are all recorded under this one kind, so the count
  // covers the three subcommands.
  std::vector<state::AgenticArtifactRecord> reports() const {
    return home_.state().artifacts().list_agentic_artifacts(std::string("rust_audit_report"), 50);
  }
  bool tmp_is_empty() const { return stdfs::is_empty(tmp()); }

  // Both members are built before the constructor body runs, and it needs both: its git calls go
  // through env(), which asks for the home path and the service address.
  testing::KelvaneHome home_;
  testing::StandIn svc_;
};

TEST_F(RustCommandTest, AuditSendsTheSnapshotWithoutSecretsAndRecordsAQueuedAnswer) {
  // The answer has neither a status nor a job_id, so the output and the record below show the
  // fallbacks.
  svc_.on("POST", kAudit).json(200, R"({"note":"accepted"})");
  write("src/lib.rs", kFixedLib);
  // Never added to git, yet expected in the archive: the snapshot is taken from the working tree,
  // not from the last commit.
  write("src/new.rs", "// untracked\n");

  // Splitting at commas gives " clippy ", "" and "fmt"; trimming and dropping the empty entry
  // leaves clippy and fmt.
  const BinaryResult r = kelvane({"rust", "audit", "--checks", " clippy ,,fmt"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The missing job id prints as nothing, which leaves the blank after the status. The record uses
  // "unknown" instead.
  EXPECT_EQ(r.out, "queued \n");

  const auto requests = svc_.requests_to("POST", kAudit);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), "k1");
  // Looks at the raw text because parsing would hide the member order; cargo comes first when keys
  // are sorted.
  EXPECT_TRUE(requests[0].body.starts_with(R"({"cargo":{)")) << requests[0].body.substr(0, 40);
  const nlohmann::json body = requests[0].json();
  EXPECT_EQ(body["checks"], nlohmann::json::array({"clippy", "fmt"}));
  EXPECT_EQ(body["repair"]["enabled"], false);
  EXPECT_EQ(body["repo"]["base_ref"], "HEAD");
  EXPECT_NE(body["diff"].get<std::string>().find("-    1\n+    2\n"), std::string::npos) << body["diff"];
  // The committed .env, deploy/id_ed25519 and target/debug/demo are left out, while the untracked
  // source is in.
  EXPECT_EQ(archive_listing(body), "Cargo.toml\nsrc/lib.rs\nsrc/new.rs\n");
  EXPECT_TRUE(tmp_is_empty());

  const auto recorded = reports();
  ASSERT_EQ(recorded.size(), 1u);
  // The scope is normally the job id, as the ci-diagnose test shows with c1.
  EXPECT_EQ(recorded[0].scope, "unknown");
  EXPECT_EQ(recorded[0].title, "Rust audit queued");
  EXPECT_EQ(recorded[0].payload["endpoint"], "audit");
  EXPECT_EQ(recorded[0].payload["job_id"], "unknown");
  EXPECT_EQ(recorded[0].payload["status"], "queued");
  EXPECT_EQ(recorded[0].payload["response"], nlohmann::json::parse(R"({"note":"accepted"})"));
}

TEST_F(RustCommandTest, TheRequestBodyIsWhatTheServiceEchoesBack) {
  // The service answers with the request body, so what the command prints can be compared with
  // what it sent.
  svc_.on("POST", kRepair).handle(hosted::echo_json());
  // The branch points at the current commit, so the diff against it holds just the change staged
  // below.
  git({"branch", "main-base"});
  write("src/lib.rs", kFixedLib);
  git({"add", "src/lib.rs"});
  // Must follow the git add: the index then holds the fixed file and the working tree this text,
  // and only the former may appear in a --staged diff.
  write("src/lib.rs", "unstaged\n");

  const BinaryResult r = kelvane({"rust", "repair", "--staged", "--base", "main-base", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const nlohmann::json body = sent(kRepair);
  EXPECT_EQ(body["repo"]["base_ref"], "main-base");
  EXPECT_EQ(body["repair"]["enabled"], true);
  const std::string diff = body["diff"];
  EXPECT_NE(diff.find("+    2\n"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("unstaged"), std::string::npos) << diff;
  // The echoed body printed back as pretty JSON.
  EXPECT_TRUE(r.out.starts_with("{\n  \"cargo\": {\n    \"features\": [],\n")) << r.out.substr(0, 80);
  EXPECT_EQ(nlohmann::json::parse(r.out), body);
}

TEST_F(RustCommandTest, PatchesAreAppliedOnlyWhenTheAnswerAllowsIt) {
  // Built before the table because the answers embed it; by then src/lib.rs is back to its
  // committed text.
  const std::string patch = fix_patch();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;
    nlohmann::json answer;
    int exit_code;
    std::string out;
    std::string error;  ///< part of the report
    bool applied;
  };
  // A repair_patch that is not blank takes precedence and needs the status patch_ready. A blank
  // one counts as absent, and suggested_patch is then applied whatever the status. So j2 is
  // refused although its suggestion would apply, while j3, whose repair_patch is only blanks,
  // applies the suggestion at status failed. In the last row git apply --check rejects the patch
  // before any file is touched.
  const std::vector<Case> cases = {
      {"repair patch, patch_ready",
       {"rust", "repair", "--apply"},
       kRepair,
       {{"status", "patch_ready"},
        {"job_id", "j1"},
        {"summary", "Off by one."},
        {"risk", "low"},
        {"repair_patch", patch}},
       0,
       "patch_ready j1\nOff by one.\nRisk: low\nApplied Rust repair patch.\n",
       "",
       true},
      {"repair patch refused unless patch_ready; suggested not tried",
       {"rust", "repair", "--apply"},
       kRepair,
       {{"status", "queued"}, {"job_id", "j2"}, {"repair_patch", patch}, {"suggested_patch", patch}},
       1,
       "queued j2\n",
       "refusing to apply Rust repair patch unless response status is patch_ready; got queued",
       false},
      {"suggested patch, whatever the status",
       {"rust", "ci-diagnose", "--command", "cargo test", "--log", "ci.log", "--apply"},
       kCi,
       {{"status", "failed"}, {"job_id", "j3"}, {"repair_patch", "  \n"}, {"suggested_patch", patch}},
       0,
       "failed j3\nApplied Rust suggested patch.\n",
       "",
       true},
      {"only blank patches",
       {"rust", "repair", "--apply"},
       kRepair,
       {{"status", "patch_ready"}, {"repair_patch", " "}, {"suggested_patch", "\n\t"}},
       1,
       "patch_ready \n",
       "response did not include a repair_patch or suggested_patch",
       false},
      {"audit never applies",
       {"rust", "audit", "--apply"},
       kAudit,
       {{"status", "patch_ready"}, {"job_id", "j4"}, {"repair_patch", patch}},
       0,
       "patch_ready j4\n",
       "",
       false},
      {"a patch that does not apply is checked first",
       {"rust", "repair", "--apply"},
       kRepair,
       {{"status", "patch_ready"},
        {"repair_patch", "--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1 +1 @@\n-nothing\n+x\n"}},
       1,
       "patch_ready \n",
       "git apply --check failed: ",
       false},
  };
  // Lies in repo() because the ci-diagnose row names it by a relative path and the binary runs
  // there.
  testing::write_text(repo() / "ci.log", "error[E0308]: mismatched types\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows use the same path, so the previous row's answer is cleared before the new one
    // is set.
    svc_.reset("POST", c.path);
    svc_.on("POST", c.path).json(200, c.answer);
    // The rows share one home and the records pile up, so each row is measured against the count
    // before it.
    const std::size_t before = reports().size();

    const BinaryResult r = kelvane(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // The answer is printed before the patch is judged, so the rows that exit with 1 still have
    // output.
    EXPECT_EQ(r.out, c.out);
    if (!c.error.empty()) {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_EQ(read("src/lib.rs"), c.applied ? kFixedLib : kLib);
    // The answer is kept even when its patch was refused.
    EXPECT_EQ(reports().size(), before + 1);
    EXPECT_TRUE(tmp_is_empty());
    // Applying changes the working tree, never the index.
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
    // Puts the committed text back for the next row. The source is the index, which is why it must
    // have stayed unchanged.
    git({"checkout", "--", "src/lib.rs"});
  }
}

TEST_F(RustCommandTest, WithJsonAndApplyThePrettyAnswerComesFirst) {
  svc_.on("POST", kRepair)
      .json(200, nlohmann::json{{"status", "patch_ready"}, {"repair_patch", fix_patch()}});
  const BinaryResult r = kelvane({"rust", "repair", "--json", "--apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Keys are printed sorted, so repair_patch opens the object and status closes it; the line about
  // the applied patch follows the closing brace.
  EXPECT_TRUE(r.out.starts_with("{\n  \"repair_patch\": ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  \"status\": \"patch_ready\"\n}\nApplied Rust repair patch.\n")) << r.out;
  EXPECT_EQ(read("src/lib.rs"), kFixedLib);
}

TEST_F(RustCommandTest, CiDiagnoseSendsTheLogAndTheTrimmedCommand) {
  svc_.on("POST", kCi).json(200, R"({"status":"diagnosed","job_id":"c1","summary":"Type error."})");
  // Outside the repository, so the log reaches the service only as ci_log and the archive still
  // lists just the two sources.
  testing::write_text(home_.path() / "ci.log", "error[E0308]\n");
  const BinaryResult r = kelvane({"rust", "ci-diagnose", "--command", "  cargo test ", "--log",
                                  (home_.path() / "ci.log").string(), "--propose-patch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The answer carries no risk, and no Risk line is printed for it.
  EXPECT_EQ(r.out, "diagnosed c1\nType error.\n");
  const nlohmann::json body = sent(kCi);
  EXPECT_EQ(body["ci_log"], "error[E0308]\n");
  EXPECT_EQ(body["failed_command"], "cargo test");
  EXPECT_EQ(body["options"]["propose_patch"], true);
  EXPECT_EQ(archive_listing(body), "Cargo.toml\nsrc/lib.rs\n");
  const auto recorded = reports();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].scope, "c1");
  // The title is made up of the subcommand and the status in the answer.
  EXPECT_EQ(recorded[0].title, "Rust ci-diagnose diagnosed");
}

TEST_F(RustCommandTest, RepositoryAndOptionFailuresSendNothing) {
  const testing::TempDir plain;
  testing::write_text(plain.path() / "main.rs", "fn main() {}\n");
  const testing::TempDir empty_repo;
  // With a repository but no commit, listing files works and the diff fails for want of a HEAD.
  // Together with the first row, this shows that the listing runs before the diff.
  git({"init", "-q", "."}, empty_repo.path());
  testing::write_text(empty_repo.path() / "main.rs", "fn main() {}\n");
  struct Case {
    const char* name;
    stdfs::path dir;
    std::vector<std::string> args;
    std::string error;
  };
  // Where several things are wrong, the expected message shows the order. The bad cache policy is
  // reported in a directory where git would fail, so options are checked before git runs. The
  // blank command is reported although its log "x" does not exist, so the log is read later.
  const std::vector<Case> cases = {
      {"not a git repository", plain.path(), {"rust", "audit"}, "git ls-files failed: "},
      {"no commits yet", empty_repo.path(), {"rust", "audit"}, "git diff failed: "},
      {"a base that does not exist",
       repo(),
       {"rust", "repair", "--base", "no-such-branch"},
       "git diff failed: "},
      {"a bad option before any git runs",
       plain.path(),
       {"rust", "audit", "--model-policy", "auto", "--cargo-cache-policy", "shared"},
       "--cargo-cache-policy must be one of isolated, shared_cache; got 'shared'"},
      {"a blank command",
       repo(),
       {"rust", "ci-diagnose", "--command", " ", "--log", "x"},
       "--command must not be empty"},
      {"a missing log, after the archive",
       repo(),
       {"rust", "ci-diagnose", "--command", "cargo test", "--log", "nope.log"},
       "read CI log nope.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BinaryResult r = kelvane_in(c.dir, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // Checked after all rows, so a request or record left by any one of them fails the test; the
  // last check also covers the archive made before the missing log was noticed.
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(RustCommandTest, AnswersThatAreNotJsonFailAndOddShapesReadAsQueued) {
  // Status 200 with a body that is not JSON: the request itself succeeds, and the failure comes
  // from parsing.
  svc_.on("POST", kAudit).text(200, "<html>busy</html>");
  const BinaryResult broken = kelvane({"rust", "audit"});
  EXPECT_EQ(broken.exit_code, 1);
  // The message names the full address of the request, not just its path.
  EXPECT_NE(broken.err.find("parse " + svc_.base_url() + kAudit), std::string::npos) << broken.err;
  EXPECT_TRUE(reports().empty());

  struct Case {
    const char* name;
    const char* answer;
    std::string out;
  };
  // A value of the wrong kind is treated like a missing one: the number 7 is no status, and the
  // object inside the list is not searched for one. None of these answers is an error.
  const Case cases[] = {
      {"a list", R"([{"status":"done"}])", "queued \n"},
      {"members of other types", R"({"status":7,"job_id":null,"summary":["x"],"risk":{}})", "queued \n"},
      {"a bare string", R"("done")", "queued \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.reset("POST", kAudit);
    svc_.on("POST", kAudit).json(200, c.answer);
    const BinaryResult r = kelvane({"rust", "audit"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  const auto recorded = reports();
  // One record for each row; the answer that could not be parsed added none.
  ASSERT_EQ(recorded.size(), 3u);
  for (const auto& report : recorded) EXPECT_EQ(report.title, "Rust audit queued");
}

TEST_F(RustCommandTest, ServiceTextOnATerminalHasItsControlCharactersReplaced) {
  svc_.on("POST", kAudit).json(200, R"({"status":"done","summary":"ok\u001b[2Jcleared"})");
  const BinaryResult r = testing::run_binary_on_terminal(KELVANE_BINARY, {"rust", "audit"}, env(), repo());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Only the control byte has to go; the words around it must still be printed.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cleared"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelvane::app
