// End to end: `kelvane debug`, `kelvane agents` and `kelvane run --agentic`
// with the built binary in a temporary home; the agentic run against the
// stand-in model in a scratch git repository.
#include "app/commands/agentic/agentic_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agentic/agentic_run_fixture.hpp"
#include "agentic/worker/workstream_report.hpp"
#include "agentic/workspace/workspace.hpp"
#include "app/commands/agentic/agentic_run_command.hpp"
#include "app/interactive/crashed_session.hpp"
#include "session/store/session_store.hpp"
#include "state/artifact_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/kelvane_home.hpp"
#include "support/pipe.hpp"
#include "support/processes.hpp"
#include "support/terminal_process.hpp"
#include "support/walk_tree.hpp"
#include "time/timestamp.hpp"

namespace kelvane::app {
namespace {

using kelvane::testing::BinaryResult;
using kelvane::testing::KelvaneHome;
using kelvane::testing::mask_times;
using E = session::SessionEvent;
using namespace std::chrono_literals;

// The exit code of `debug` tells whether a packet was made, not how the inner command ended: a
// command that exits with 4 still gives 0 here.
TEST(DebugCommand, ARunCommandBecomesAStoredPacketWhetherItPassesOrFails) {
  KelvaneHome home;
  const std::filesystem::path work = home.path() / "work";
  std::filesystem::create_directories(work);
  struct Case {
    std::string command;
    std::vector<std::string> suspected;
  };
  // The first command names a place as path:line:column on standard error. The packet must keep
  // the path alone, so "src/lib.rs:3:1" becomes "src/lib.rs". A command that passes leaves the
  // list empty.
  const std::vector<Case> cases = {
      {"echo 'src/lib.rs:3:1 boom' >&2; exit 4", {"src/lib.rs"}},
      {"echo fine", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const BinaryResult r = home.kelvane({"debug", "--command", c.command}, work);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json packet = nlohmann::json::parse(r.out);
    std::vector<std::string> keys;
    // The printed text keeps the record's own key order.
    for (const char* key : {"\"id\"", "\"command\"", "\"fingerprint\"", "\"stdout_summary\"",
                            "\"stderr_summary\"", "\"suspected_files\"", "\"created_at\""}) {
      keys.push_back(key);
    }
    // Each search starts where the previous key was found, so a key printed too early is missed
    // and fails the test. The parsed packet could not show this, because nlohmann::json sorts
    // object keys by name.
    std::size_t at = 0;
    for (const std::string& key : keys) {
      const std::size_t found = r.out.find(key, at);
      ASSERT_NE(found, std::string::npos) << key << "\n" << r.out;
      at = found;
    }
    // The text is indented by two spaces and not printed on one line.
    EXPECT_EQ(r.out.substr(0, 4), "{\n  ");
    EXPECT_EQ(packet["command"], c.command);
    EXPECT_EQ(packet["suspected_files"].get<std::vector<std::string>>(), c.suspected);
  }
  // The limit of 10 is well above the two runs, so a packet stored twice would show in the count.
  const auto stored = home.state().artifacts().list_agentic_artifacts(std::string("debug_packet"), 10);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].title, "Debug packet");
  // The scope is the working directory without its leading slash, so /tmp/x/work is stored as
  // tmp/x/work.
  EXPECT_EQ(stored[0].scope, work.string().substr(1));

  // From the root directory the scope is empty.
  const BinaryResult root = home.kelvane({"debug", "--command", "true"}, "/");
  ASSERT_EQ(root.exit_code, 0) << root.err;
  EXPECT_EQ(home.state().artifacts().latest_agentic_artifact(std::string("debug_packet"))->scope, "");
}

// Three states are run in turn on one home: no session, a session with a failed run, then a newer
// session without one. The packet's scope here is the session id, where with `--command` it is the
// directory.
TEST(DebugCommand, WithoutACommandItInspectsTheMostRecentlyUpdatedSession) {
  KelvaneHome home;
  // With nothing to inspect the command fails on standard error and prints no partial packet on
  // standard output.
  const BinaryResult none = home.kelvane({"debug"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no saved sessions to inspect for debug packets"), std::string::npos) << none.err;

  const session::SessionStore store(home.paths().sessions_dir);
  const auto older = store.create_session({.cwd = home.path(), .model = "m"});
  // The event is built by hand with "FAILED" as its output summary, so no command has to run. The
  // packet takes its command from this event.
  repo_profile::VerificationRun run;
  run.command = "make test";
  run.stdout_summary = "FAILED";
  older.append_event(E::VerificationRun{time::now_utc(), run, std::nullopt});
  const BinaryResult found = home.kelvane({"debug"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(nlohmann::json::parse(found.out)["command"], "make test");
  EXPECT_EQ(home.state().artifacts().latest_agentic_artifact(std::string("debug_packet"))->scope,
            older.snapshot().id);

  // A newer session without a failed run is the one inspected.
  (void)store.create_session({.cwd = home.path(), .model = "m"});
  // The older session still holds its failed run, but the command does not fall back to it: it
  // chooses the session first and looks for a failure afterwards.
  const BinaryResult newest = home.kelvane({"debug"});
  EXPECT_EQ(newest.exit_code, 1);
  EXPECT_EQ(newest.out, "");
  EXPECT_NE(newest.err.find("no failed verification run found in the session"), std::string::npos)
      << newest.err;
}

// Right after an agentic run the newest sessions are its workers' own:
// `debug` inspected one of them instead of the caller's.
TEST(DebugCommand, WithoutACommandAWorkstreamsOwnSessionIsPassedOver) {
  KelvaneHome home;
  const session::SessionStore store(home.paths().sessions_dir);
  // Gives a session one failed run under a command name of its own, so that the packet's command
  // tells which session was inspected.
  const auto failed_run = [](const session::SessionHandle& session, const std::string& command) {
    repo_profile::VerificationRun run;
    run.command = command;
    run.stdout_summary = "FAILED";
    session.append_event(E::VerificationRun{time::now_utc(), run, std::nullopt});
  };
  const auto caller = store.create_session({.cwd = home.path(), .model = "m"});
  failed_run(caller, "make caller");
  // The worker's session differs from the caller's in its directory, which lies in the workspaces
  // folder beside the state database. That place is what lets the command tell it from a session
  // of the user.
  const std::filesystem::path workspace = home.paths().state_db_path.parent_path() / "agentic" /
                                          "workspaces" / "ws_0123456789abcdef0123456789abcdef";
  std::filesystem::create_directories(workspace);
  const auto worker = store.create_session({.cwd = workspace, .model = "m"});
  failed_run(worker, "make worker");
  // Checks the setup: the worker's session must be the newest. Otherwise `debug` would choose the
  // caller's without passing anything over, and the test would prove nothing.
  ASSERT_EQ(store.list_sessions().front().id, worker.snapshot().id);

  const BinaryResult r = home.kelvane({"debug"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both sessions hold a failed run, so only the choice of session decides between "make caller"
  // and "make worker".
  EXPECT_EQ(nlohmann::json::parse(r.out)["command"], "make caller");
  EXPECT_EQ(home.state().artifacts().latest_agentic_artifact(std::string("debug_packet"))->scope,
            caller.snapshot().id);
}

// A workstream has two ids: the one of its stored record and the one inside its payload. The test
// uses both, then checks what a cancellation changes in the listing.
TEST(AgentsCommand, ListsShowsAndCancelsWorkstreamArtifacts) {
  KelvaneHome home;
  EXPECT_EQ(home.kelvane({"agents", "list"}).out, "No agent workstreams.\n");

  const state::ArtifactStore artifacts = home.state().artifacts();
  // The payload id "ws_one" and the record's own id are different names for the same workstream.
  const auto first =
      artifacts.record_agentic_artifact("workstream", "arun_1", "worker-1 needs_review",
                                        nlohmann::json{{"id", "ws_one"}, {"status", "needs_review"}});
  // The status is a number on purpose: the listing must print "unknown" for it and must not fail
  // on the wrong type.
  const auto second = artifacts.record_agentic_artifact("workstream", "arun_1", "worker-2 running",
                                                        nlohmann::json{{"id", "ws_two"}, {"status", 3}});
  (void)artifacts.record_agentic_artifact("debug_packet", "s", "Debug packet", nlohmann::json{{"id", "d"}});

  BinaryResult r = home.kelvane({"agents", "list"});
  EXPECT_EQ(r.exit_code, 0);
  // The newest record comes first, and the debug packet recorded last is absent since only
  // workstreams are listed. The times vary from run to run, so they are masked as "T".
  EXPECT_EQ(mask_times(r.out), "T  " + second.id + "  unknown  worker-2 running\nT  " + first.id +
                                   "  needs_review  worker-1 needs_review\n");

  for (const std::string& id : {first.id, std::string("ws_one")}) {
    r = home.kelvane({"agents", "show", id});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Either id leads to the whole record, whose outer "id" is the record's and not the payload's.
    EXPECT_EQ(nlohmann::json::parse(r.out)["id"], first.id);
    EXPECT_EQ(r.out.find("{\n  \"id\": "), 0u) << r.out;
  }
  // An id that matches nothing is an ordinary answer with exit code 0. The two ids with a slash
  // must get the same answer, with no path made from them showing in the message.
  for (const std::string& id : {std::string("ws_none"), std::string("../x"), std::string("a/b")}) {
    r = home.kelvane({"agents", "show", id});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Agent artifact " + id + " not found.\n");
    r = home.kelvane({"agents", "cancel", id});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Agent artifact " + id + " not found.\n");
  }

  r = home.kelvane({"agents", "cancel", "ws_one"});
  EXPECT_EQ(r.out, "Marked agent artifact ws_one cancelled.\n");
  r = home.kelvane({"agents", "list"});
  // The cancellation replaces the title as well as the status, and it moves the record to the top,
  // above the one that was created later.
  EXPECT_EQ(mask_times(r.out), "T  " + first.id + "  cancelled  Cancelled workstream\nT  " + second.id +
                                   "  unknown  worker-2 running\n");
}

// A workstream whose run still holds its workspace is not cancelled: the
// run would store it again over the cancellation and keep its workspace.
TEST(AgentsCommand, CancelIsRefusedWhileALiveRunHoldsTheWorkspace) {
  // The test process itself plays the live run by holding the claim, while the binary tries to
  // cancel from another process.
  KelvaneHome home;
  const auto record = home.state().artifacts().record_agentic_artifact(
      "workstream", "arun_1", "worker-1 running", nlohmann::json{{"id", "ws_live"}, {"status", "running"}});
  const std::filesystem::path workspaces = agentic::workspaces_dir_beside(home.paths().state_db_path);
  std::filesystem::create_directories(workspaces / "ws_live");
  // The pointer owns the claim. As long as it is set, the workspace counts as in use; resetting it
  // below stands for the end of the run.
  std::shared_ptr<agentic::WorkspaceClaim> run = agentic::WorkspaceClaim::take(workspaces, "ws_live");

  // The refusal must hold for both names of the workstream, or the record's id would be a way
  // round the claim.
  for (const std::string& id : {std::string("ws_live"), record.id}) {
    const BinaryResult refused = home.kelvane({"agents", "cancel", id});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("workspace ws_live is in use"), std::string::npos) << refused.err;
    // A refusal changes nothing: status, title and directory are all as they were, so the live run
    // can go on.
    const auto kept = home.state().artifacts().get_agentic_artifact(record.id);
    EXPECT_EQ(kept->payload["status"], "running");
    EXPECT_EQ(kept->title, "worker-1 running");
    EXPECT_TRUE(std::filesystem::exists(workspaces / "ws_live"));
  }

  // The same command that was just refused now succeeds, which shows that the claim alone stood in
  // its way. This time the record is changed and the directory removed.
  run.reset();  // the run ends
  const BinaryResult cancelled = home.kelvane({"agents", "cancel", "ws_live"});
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, "Marked agent artifact ws_live cancelled.\n");
  EXPECT_EQ(home.state().artifacts().get_agentic_artifact(record.id)->payload["status"], "cancelled");
  EXPECT_FALSE(std::filesystem::exists(workspaces / "ws_live"));
}

/// A scratch repository with one commit, and a worktree workspace of the
/// workstream `id` made from it as a run of `home` makes one (the worker
/// changed README.md and created feature.txt), its run ended, with its
/// report stored as "ready_to_merge".
struct KeptWorktree {
  // The order matters: the commit must exist before the worktree is made from it, and the worker's
  // files are written only after that, so they appear as changes against the base commit. The
  // report is stored last, when the workspace is in its final state.
  KeptWorktree(const KelvaneHome& home, const std::string& workstream_id) : id(workstream_id) {
    tree.git_init("repo");
    kelvane::testing::write_text(tree.root() / "repo/README.md", "hello\n");
    git({"add", "-A"});
    // The name and address are passed on the command line, so the commit does not depend on a git
    // identity being set up on the machine.
    git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "base"});
    config::RuntimeConfig config;
    config.paths = home.paths();
    agentic::IsolatedWorkspace ws = agentic::create_isolated_workspace(config, tree.root() / "repo", id);
    // Gives up the claim as a finished run does. If it were kept, `agents cancel` would refuse the
    // workspace as in use.
    ws.claim.reset();
    workspace = ws.path;
    kelvane::testing::write_text(workspace / "README.md", "hello\nthe worker's line\n");
    kelvane::testing::write_text(workspace / "feature.txt", "feature\n");
    agentic::WorkstreamReport report;
    report.id = id;
    report.label = "worker-1";
    report.source_root = ws.source_root;
    report.workspace_path = ws.path;
    report.isolation = ws.isolation;
    report.status = "ready_to_merge";
    report.changed_files = {{"README.md", "modified"}, {"feature.txt", "created"}};
    report.safe_to_merge = true;
    // The returned record is kept because its own id differs from the workstream id, and the tests
    // need both.
    local = home.state().artifacts().record_agentic_artifact("workstream", "arun_1",
                                                             "worker-1 ready_to_merge", report.to_value());
  }
  // Runs in the source repository and not in the worktree, so it still works after the workspace
  // has been removed.
  std::string git(const std::vector<std::string>& args) const { return tree.git(tree.root() / "repo", args); }
  // `git branch --list` succeeds even when nothing matches, so the branch is found by the output
  // being non-empty and not by an exit code.
  bool has_branch() const { return git({"branch", "--list", agentic::worktree_branch(id)}) != ""; }

  kelvane::testing::WalkTree tree;
  std::string id;
  std::filesystem::path workspace;
  state::AgenticArtifactRecord local;
};

// An imported workstream record with the id of one of the user's kept
// workstreams, marked merged and dated later, took over `agents show` and
// `agents cancel` (which removed the user's workspace and left the user's
// record "ready_to_merge" without one), and the next run's sweep removed
// the workspace.
TEST(AgentsCommand, AnImportedRecordNeverStandsForALocalOne) {
  // The user's record and the imported one claim the same workstream id and the same workspace.
  // The test goes through show, sweep and cancel, and in each the local record must be the one
  // that counts.
  KelvaneHome home;
  const std::string id = "ws_0123456789abcdef0123456789abcdef";
  const KeptWorktree kept(home, id);
  // The payload points at the user's real directory with the status "merged", so acting on it
  // would remove work that is still waiting for a merge.
  const nlohmann::json theirs = {{"id", id},
                                 {"label", "worker-1"},
                                 {"source_root", (kept.tree.root() / "repo").string()},
                                 {"status", "merged"},
                                 {"workspace_path", kept.workspace.string()}};
  // The dates in 2099 make the imported record the newest, so a lookup by workstream id that
  // simply took the latest record would choose it.
  const nlohmann::json document = {{"version", 1},
                                   {"artifacts",
                                    {{{"id", "ag_imported"},
                                      {"kind", "workstream"},
                                      {"scope", "arun_elsewhere"},
                                      {"title", "worker-1 merged"},
                                      {"payload", theirs},
                                      {"created_at", "2099-01-01T00:00:00Z"},
                                      {"updated_at", "2099-01-01T00:00:00Z"}}}}};
  kelvane::testing::write_text(home.path() / "import.json", document.dump());
  ASSERT_EQ(home.kelvane({"import", (home.path() / "import.json").string()}).exit_code, 0);

  const BinaryResult shown = home.kelvane({"agents", "show", id});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // The lookup used the shared workstream id; the record id in the output tells which of the two
  // was chosen.
  EXPECT_EQ(nlohmann::json::parse(shown.out)["id"], kept.local.id);

  // What a run's sweep does first.
  config::RuntimeConfig config;
  config.paths = home.paths();
  agentic::cleanup_stale_workspaces(config);
  // The local record still says "ready_to_merge", so the sweep must keep both the worker's file
  // and the branch.
  EXPECT_TRUE(std::filesystem::exists(kept.workspace / "feature.txt"));
  EXPECT_TRUE(kept.has_branch());

  // The imported record itself is no workstream of this installation.
  EXPECT_EQ(home.kelvane({"agents", "cancel", "ag_imported"}).out, "Agent artifact ag_imported not found.\n");
  EXPECT_TRUE(std::filesystem::exists(kept.workspace / "feature.txt"));

  const BinaryResult cancelled = home.kelvane({"agents", "cancel", id});
  EXPECT_EQ(cancelled.out, "Marked agent artifact " + id + " cancelled.\n") << cancelled.err;
  // The cancellation reaches the local record and its workspace, while the imported payload stays
  // exactly as it was imported.
  EXPECT_EQ(home.state().artifacts().get_agentic_artifact(kept.local.id)->payload["status"], "cancelled");
  EXPECT_EQ(home.state().artifacts().get_agentic_artifact("ag_imported")->payload, theirs);
  EXPECT_FALSE(std::filesystem::exists(kept.workspace));
  EXPECT_FALSE(kept.has_branch());
}

// `agents merge` copied the worker's whole file, made from the older
// version, over the user's later commit and said "merged 2 file(s)": the
// user's line was gone.
TEST(AgentsCommand, MergeRefusesATargetCommittedSinceTheWorkstreamStarted) {
  KelvaneHome home;
  const std::string id = "ws_0123456789abcdef0123456789abcdef";
  const KeptWorktree kept(home, id);
  // The user's commit changes the same file as the worker and is made after the worktree, so the
  // worker's README.md rests on an older version.
  kelvane::testing::write_text(kept.tree.root() / "repo/README.md", "hello\nthe user's line\n");
  kept.git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qam", "mine"});

  const BinaryResult merged = home.kelvane({"agents", "merge", id});
  EXPECT_EQ(merged.exit_code, 1);
  EXPECT_EQ(merged.out, "");
  EXPECT_NE(merged.err.find("file changed since the workstream started: README.md"), std::string::npos)
      << merged.err;
  // The refusal covers the whole merge. README.md keeps the user's line, and the empty status
  // shows that feature.txt, which conflicts with nothing, was not copied either.
  EXPECT_EQ(kelvane::testing::read_text(kept.tree.root() / "repo/README.md"), "hello\nthe user's line\n");
  EXPECT_EQ(kept.git({"status", "--porcelain", "--untracked-files=all"}), "");
}

// A worktree directory that the user removed by hand kept its branch for
// good after `agents cancel`.
TEST(AgentsCommand, CancelTakesTheBranchOfAWorkspaceRemovedByHand) {
  // The two cases differ in what git still knows. With only the directory removed, the repository
  // still lists the worktree; after `git worktree prune` that entry is gone too.
  for (const bool pruned : {false, true}) {
    SCOPED_TRACE(pruned ? "worktree pruned" : "directory removed");
    KelvaneHome home;
    const std::string id = "ws_0123456789abcdef0123456789abcdef";
    const KeptWorktree kept(home, id);
    std::filesystem::remove_all(kept.workspace);
    if (pruned) kept.git({"worktree", "prune"});
    // The branch survives the removal and the prune, so its absence further down can only come
    // from the cancellation.
    ASSERT_TRUE(kept.has_branch());

    const BinaryResult cancelled = home.kelvane({"agents", "cancel", id});
    EXPECT_EQ(cancelled.out, "Marked agent artifact " + id + " cancelled.\n") << cancelled.err;
    EXPECT_FALSE(kept.has_branch());
    // The repository's list of worktrees must not name the workspace any more, in either case.
    EXPECT_EQ(kept.git({"worktree", "list", "--porcelain"}).find(id), std::string::npos);
  }
}

// The formatter is called directly with made-up records, so no interrupted undo has to be staged.
// The second argument maps a workstream id to the merge whose undo must be run again; "ws_two" is
// not in it, so its line gets no note.
TEST(AgentsCommand, AListedWorkstreamWhoseUndoWasInterruptedSaysSo) {
  state::AgenticArtifactRecord merged;
  merged.id = "ag_one";
  merged.title = "worker-1 merged";
  merged.payload = {{"id", "ws_one"}, {"status", "merged"}};
  state::AgenticArtifactRecord other = merged;
  other.id = "ag_two";
  other.payload = {{"id", "ws_two"}, {"status", "merged"}};
  EXPECT_EQ(mask_times(format_workstream_list({merged, other}, {{"ws_one", "ag_merge"}})),
            "T  ag_one  merged  worker-1 merged  undo interrupted: run `kelvane agents undo ag_merge` again\n"
            "T  ag_two  merged  worker-1 merged\n");
}

// Calls the formatting functions with fixed reports, so the whole text can be compared exactly,
// without a run's changing ids and times.
TEST(FormatAgenticReport, EveryPrintedLineOfARun) {
  EXPECT_EQ(agentic_launch_line(1), "agentic> launching up to 1 isolated worker(s)");
  // The limit is brought into the range 1 to 3 before it is printed: 0 reads as 1 and 8 reads as
  // 3.
  EXPECT_EQ(agentic_launch_line(0), agentic_launch_line(1));
  EXPECT_EQ(agentic_launch_line(8), "agentic> launching up to 3 isolated worker(s)");

  agentic::WorkstreamReport merged;
  merged.id = "ws_a";
  merged.status = "merged";
  merged.safe_to_merge = true;
  merged.changed_files = {{"a.txt", "modified"}};
  agentic::WorkstreamReport risky;
  risky.id = "ws_b";
  risky.status = "needs_review";
  risky.changed_files = {{"a.txt", "modified"}, {"deploy.sh", "deleted"}};
  // Two reasons, to show that they are joined with "; " on one line. A report without reasons
  // prints no "risk=" part at all.
  risky.risk_reasons = {"deletion requires review: deploy.sh", "verification failed"};
  agentic::WorkstreamReport idle;
  idle.id = "ws_c";
  idle.status = "no_changes";
  struct Case {
    const char* name;
    std::vector<agentic::WorkstreamReport> workstreams;
    std::optional<std::string> merged_id;
    std::optional<std::string> package;
    std::string want;
  };
  // The two cases cover both forms of the merge line and show that the package line is left out
  // when there is no package.
  const std::vector<Case> cases = {
      {"auto-merged, packaged",
       {merged, risky, idle},
       "ws_a",
       "prpkg_1",
       "agentic> merged in 12 ms\n"
       "agent> ws_a merged safe=true changes=1\n"
       "agent> ws_b needs_review safe=false changes=2 risk=deletion requires review: deploy.sh; "
       "verification failed\n"
       "agent> ws_c no_changes safe=false changes=0\n"
       "merge> auto-merged ws_a\n"
       "trust> green\n"
       "pr> package artifact prpkg_1\n"},
      {"nothing merged, no package",
       {idle},
       std::nullopt,
       std::nullopt,
       "agentic> merged in 12 ms\n"
       "agent> ws_c no_changes safe=false changes=0\n"
       "merge> no worker met safe auto-merge criteria\n"
       "trust> green\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agentic::AgenticRunReport report;
    report.status = "merged";
    report.workstreams = c.workstreams;
    report.merged_workstream_id = c.merged_id;
    report.pr_package_id = c.package;
    report.trust_report.score = "green";
    // The run's duration is passed in as 12, so the expected text can name it.
    EXPECT_EQ(format_agentic_report(report, 12), c.want);
  }
}

/// How many processes of this machine run with `argument` among their
/// arguments.
std::size_t processes_running_with_argument(const std::string& argument) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string arg;
    while (std::getline(in, arg, '\0')) {
      // The whole argument must be equal. A shell started with the script "echo started; sleep N"
      // has that text as one argument and does not match N; the sleep process itself does.
      if (arg == argument) {
        ++count;
        break;
      }
    }
  }
  return count;
}

bool process_running_with_argument(const std::string& argument) {
  return processes_running_with_argument(argument) > 0;
}

class AgenticRunCommandTest : public ::testing::Test, protected agentic::fixture::AgenticFixture {
 protected:
  testing::EnvMap env() {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = svc().base_url();
    env["KELVANE_API_KEY"] = "k1";
    return env;
  }
  // Every test needs the three settings written first; `toml` is added after them. The file is
  // written whole, so a second call would replace the first one's settings.
  void config(const std::string& toml) const {
    kelvane::testing::write_text(
        home_.paths().config_file,
        "model = \"m1\"\nsafety_mode = \"autonomous\"\ninteraction_mode = \"apply\"\n" + toml);
  }
  std::filesystem::path run_workspaces() const {
    return home_.paths().state_db_path.parent_path() / "agentic" / "workspaces";
  }
  // Counts every entry of the folder, lock files included, so one kept workspace can count as two.
  // A missing folder gives 0, because opening it with the iterator would throw.
  std::size_t workspace_count() const {
    if (!std::filesystem::exists(run_workspaces())) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(run_workspaces()),
                                                  std::filesystem::directory_iterator()));
  }

  KelvaneHome home_;
};

TEST_F(AgenticRunCommandTest, PrintsOneLinePerResultAndKeepsTheWorktreesForReview) {
  // The limit of 8 is above what a run allows, so three workers are expected. With automatic
  // merging off, their results stay for the checks below.
  config("parallel_agent_limit = 8\nauto_merge_safe = false\n");
  const BinaryResult r = testing::run_kelvane({"run", "--agentic", "Add the feature."}, env(), source());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The whole output must match, so nothing may follow the package line. The leading group is
  // (.|\n)* because a plain dot does not match a line break here, and it takes up whatever is
  // printed before the session line.
  const std::string pattern =
      "(.|\n)*Session [0-9a-f]{32}\n"
      "agentic> launching up to 3 isolated worker\\(s\\)\n"
      "agentic> completed_needs_review in [0-9]+ ms\n"
      "(agent> ws_[0-9a-f]{32} needs_review safe=false changes=2 risk=[^\n]+\n){3}"
      "merge> no worker met safe auto-merge criteria\n"
      "trust> [a-z]+\n"
      "pr> package artifact prpkg_[0-9a-f]{32}\n";
  EXPECT_TRUE(std::regex_match(r.out, std::regex(pattern))) << r.out;
  // The source is untouched; the three worktrees that need review stay
  // with their branches until they are merged or cancelled.
  EXPECT_FALSE(std::filesystem::exists(source() / "feature.txt"));
  const auto runs = home_.state().artifacts().list_agentic_artifacts(std::string("run_report"), 10);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].payload["workstreams"].size(), 3u);
  // The ids come from the stored run report, so the check ties the report to the directories and
  // branches that really exist.
  for (const auto& ws : runs[0].payload["workstreams"]) {
    const std::string id = ws["id"];
    SCOPED_TRACE(id);
    EXPECT_TRUE(std::filesystem::exists(run_workspaces() / id / "feature.txt"));
    EXPECT_NE(tree().git(source(), {"branch", "--list", agentic::worktree_branch(id)}), "");

    // Each cancellation must take away its own directory and branch; the next round of the loop
    // finds the following workstream still complete.
    const BinaryResult cancelled = testing::run_kelvane({"agents", "cancel", id}, env(), source());
    EXPECT_EQ(cancelled.out, "Marked agent artifact " + id + " cancelled.\n");
    EXPECT_FALSE(std::filesystem::exists(run_workspaces() / id));
    EXPECT_EQ(tree().git(source(), {"branch", "--list", agentic::worktree_branch(id)}), "");
  }
  // The list begins with the main worktree at offset 0. Searching from offset 1 skips it, so
  // finding nothing means that no other worktree is left registered.
  EXPECT_EQ(tree().git(source(), {"worktree", "list", "--porcelain"}).find("worktree ", 1),
            std::string::npos);
}

// The run removed its worktrees at its end: a safe workstream that was not
// auto-merged failed every later merge with "copy ... No such file or
// directory". Its worker sessions were left open and offered as crashed.
TEST_F(AgenticRunCommandTest, InARepositoryTheWorktreeStaysForAManualMerge) {
  config("parallel_agent_limit = 2\nauto_merge_safe = false\n");
  // A test target that passes gives the run a verification that succeeds, and the workstreams are
  // then expected as "ready_to_merge" and safe. It is committed so that the worktrees contain it.
  write_source("Makefile", "test:\n\t@true\n");
  commit("passing tests");
  const BinaryResult r = testing::run_kelvane({"run", "--agentic", "Add the feature."}, env(), source());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> ids;
  const std::regex line("agent> (ws_[0-9a-f]{32}) ready_to_merge safe=true changes=1\n");
  // The iterator visits each match in the output, and group 1 is the workstream id.
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1].str());
  }
  ASSERT_EQ(ids.size(), 2u) << r.out;

  // The second workstream is merged, so success does not depend on its being the first one listed.
  const BinaryResult merged = testing::run_kelvane({"agents", "merge", ids[1]}, env(), source());
  EXPECT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(merged.out, "merged 1 file(s) (feature.txt)\n");
  EXPECT_EQ(kelvane::testing::read_text(source() / "feature.txt"), "feature\n");

  // No worker's session is offered as one that did not close cleanly.
  std::string asked;
  testing::Pipe input;
  // With the writing end closed, a read gives end of file at once. If a question were asked after
  // all, the test would fail and not wait for an answer.
  input.close_writer();
  const CrashQuestion question{.input_fd = input.reader(),
                               .write = [&](std::string_view text) { asked += text; },
                               .ended_in_internal_error = [] { return false; }};
  // Both are checked: no session is returned, and nothing was written to the user on the way.
  EXPECT_FALSE(find_recent_crashed_session(session::SessionStore(home_.paths().sessions_dir), question));
  EXPECT_EQ(asked, "");
}

TEST_F(AgenticRunCommandTest, OutsideARepositoryTheCopyStaysForAManualMergeAndUndo) {
  config("parallel_agent_limit = 1\nauto_merge_safe = false\n");
  write_source("Makefile", "test:\n\t@true\n");
  // Without the .git directory no worktree can be made, so the run has to work in a plain copy of
  // the source.
  std::filesystem::remove_all(source() / ".git");
  const BinaryResult r = testing::run_kelvane({"run", "--agentic", "Add the feature."}, env(), source());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::smatch m;
  // Only the id is taken here, whatever the rest of the line says; the status is checked next, so
  // a failure there prints the full output.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("agent> (ws_[0-9a-f]{32}) [^\n]*\n"))) << r.out;
  const std::string id = m[1].str();
  EXPECT_NE(
      r.out.find(" ready_to_merge safe=true changes=1\nmerge> no worker met safe auto-merge criteria\n"),
      std::string::npos)
      << r.out;
  // The run itself must not touch the source. The file appears there only after the merge below.
  EXPECT_FALSE(std::filesystem::exists(source() / "feature.txt"));
  // The copy stays beside its claim's lock file.
  ASSERT_EQ(workspace_count(), 2u);
  EXPECT_TRUE(std::filesystem::exists(run_workspaces() / id / "feature.txt"));
  const auto stored = home_.state().artifacts().list_agentic_artifacts(std::string("workstream"), 10);
  ASSERT_EQ(stored.size(), 1u);
  // The stored record names the kind of workspace, which proves that the run used the copy and not
  // a worktree.
  EXPECT_EQ(stored[0].payload["isolation"], "temp_copy");

  const BinaryResult merged = testing::run_kelvane({"agents", "merge", id}, env(), source());
  EXPECT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_EQ(merged.out, "merged 1 file(s) (feature.txt)\n");
  EXPECT_EQ(kelvane::testing::read_text(source() / "feature.txt"), "feature\n");
  // No id is given, so the command finds the merge to undo by itself. It removes the file that the
  // merge created and leaves README.md as it was.
  const BinaryResult undone = testing::run_kelvane({"agents", "undo"}, env(), source());
  EXPECT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(undone.out, "merge undone (feature.txt)\n");
  EXPECT_FALSE(std::filesystem::exists(source() / "feature.txt"));
  EXPECT_FALSE(std::filesystem::exists(source() / "fixed.txt"));
  EXPECT_EQ(kelvane::testing::read_text(source() / "README.md"), "readme\n");
}

// A failed worker's report made an id of its own, while its stored
// workstream kept another: the run's lines and the listing named one worker
// by two ids.
TEST_F(AgenticRunCommandTest, FailedWorkersAreNamedByTheIdsTheListingShows) {
  config("parallel_agent_limit = 3\n");
  // Takes away the fixture's own replies first, so that every request of every worker gets the
  // error set next.
  svc().reset("POST", "/v1/chat/completions");
  svc()
      .on("POST", "/v1/chat/completions")
      .json(500, R"({"error":{"message":"the model is down"},"retry_after_seconds":0})");
  const BinaryResult r = testing::run_kelvane({"run", "--agentic", "Add the feature."}, env(), source());
  // Failed workers do not make the run itself fail: it reports them and exits with 0.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::set<std::string> reported;
  // The risk text must contain the HTTP status 500, so the reason for the failure reaches the
  // user.
  const std::regex line("agent> (ws_[0-9a-f]{32}) failed safe=false changes=0 risk=[^\n]*500[^\n]*\n");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
    reported.insert((*it)[1].str());
  }
  // The ids are collected in a set, so a size of 3 also means that no two workers share an id.
  ASSERT_EQ(reported.size(), 3u) << r.out;

  const BinaryResult listed = testing::run_kelvane({"agents", "list"}, env(), source());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::set<std::string> stored;
  const std::regex row("[0-9: -]+  (ag_[0-9a-f]+)  failed  worker-[123] failed\n");
  std::size_t rows = 0;
  // The rows are counted apart from the set, since two rows with the same workstream id would melt
  // into one entry there.
  for (auto it = std::sregex_iterator(listed.out.begin(), listed.out.end(), row);
       it != std::sregex_iterator(); ++it, ++rows) {
    // The listing prints record ids that begin with "ag_", while the run printed workstream ids
    // that begin with "ws_". The record is read to get from one to the other, so that the two sets
    // can be compared.
    const auto record = home_.state().artifacts().get_agentic_artifact((*it)[1].str());
    ASSERT_TRUE(record);
    stored.insert(record->payload["id"].get<std::string>());
  }
  EXPECT_EQ(rows, 3u) << listed.out;
  // Exactly three lines in all: a fourth row in another form would escape the pattern but not this
  // count.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3) << listed.out;
  EXPECT_EQ(stored, reported) << listed.out << r.out;
  for (const std::string& id : reported) {
    const BinaryResult shown = testing::run_kelvane({"agents", "show", id}, env(), source());
    EXPECT_NE(shown.out.find("\"status\": \"failed\""), std::string::npos) << shown.out;
  }
}

// The interruption is sent only when both workers have a command running, so the test covers a run
// in the middle of its work. Afterwards nothing of this run may remain: no process, no workspace,
// no branch.
TEST_F(AgenticRunCommandTest, CtrlCStopsEveryWorkstreamAndRemovesOnlyThisRunsWorkspaces) {
  config("parallel_agent_limit = 2\n");
  // A workspace of another run, which the interruption must leave alone
  // (recorded, so that the sweep at the run's start keeps it for a merge).
  std::filesystem::create_directories(run_workspaces() / "ws_00000000000000000000000000000000");
  (void)home_.state().artifacts().record_agentic_artifact(
      "workstream", "arun_other", "worker-1 ready_to_merge",
      nlohmann::json{{"id", "ws_00000000000000000000000000000000"}, {"status", "ready_to_merge"}});
  // Seconds no other process runs with, whatever else runs beside the test.
  const std::string seconds = testing::unique_sleep_seconds(61);
  // Both workers get the same reply, a call of bash that sleeps, so neither can finish by itself
  // before the signal arrives.
  svc().reset("POST", "/v1/chat/completions");
  svc()
      .on("POST", "/v1/chat/completions")
      .reply(agentic::fixture::hosted::calls(
          "c1", "bash", nlohmann::json{{"command", "echo started; sleep " + seconds}}.dump()));
  kelvane::testing::TerminalProcess run(KELVANE_BINARY, {"run", "--agentic", "wait"}, env(), source());
  // Waits for one model request per worker, for at most 3000 rounds of 10 ms, about 30 seconds.
  // The check after the loop reports a timeout together with the output so far.
  for (int i = 0; i < 3000 && svc().count("POST", "/v1/chat/completions") < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(svc().count("POST", "/v1/chat/completions"), 2u) << run.output();
  // Both workers' commands are running.
  ASSERT_TRUE(testing::eventually([&] { return processes_running_with_argument(seconds) == 2; }, 20s))
      << run.output();
  const auto interrupted_at = std::chrono::steady_clock::now();
  run.signal(SIGINT);
  const BinaryResult r = run.finish();
  // The bound of 20 seconds is shorter than the sleep, so a run that waited for its commands to
  // finish would miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 20s);
  // 130 is 128 plus 2, the number of SIGINT, the usual exit code of a program stopped by Ctrl-C.
  EXPECT_EQ(r.exit_code, 130) << r.out;
  EXPECT_NE(r.out.find("Interrupted. Recording turn interruption..."), std::string::npos) << r.out;
  // The one entry left is the other run's directory, so this run removed its lock files along with
  // its workspaces.
  EXPECT_EQ(workspace_count(), 1u);
  EXPECT_TRUE(std::filesystem::exists(run_workspaces() / "ws_00000000000000000000000000000000"));
  // The pattern covers the branches of both workers, whose ids the test does not know.
  EXPECT_EQ(tree().git(source(), {"branch", "--list", "kelvane-*"}), "");
  // Ending the shells is not enough: the sleep processes they started must be gone as well.
  EXPECT_FALSE(process_running_with_argument(seconds));
}

}  // namespace
}  // namespace kelvane::app
