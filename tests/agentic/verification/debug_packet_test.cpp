/*
 * Pins how a verification failure becomes a debug packet: the fingerprint that identifies it, the
 * file names picked out of its output, and the packet built from a session's events. The tests
 * feed hand-made failed runs through the packet builders and compare fingerprints, ids and the
 * artifact stored in a scratch SQLite state. A repeated failure must give the same fingerprint,
 * while ids must differ from packet to packet.
 */
#include "agentic/verification/debug_packet.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ids/ids.hpp"
#include "state/artifact_store.hpp"
#include "support/errors.hpp"
#include "support/temp_dir.hpp"
#include "time/timestamp.hpp"

namespace kelvane::agentic {
namespace {

using E = session::SessionEvent;

repo_profile::VerificationRun failed_run(std::string command, std::string out, std::string err) {
  repo_profile::VerificationRun run;
  run.command = std::move(command);
  run.working_dir = ".";
  run.success = false;
  run.exit_code = 1;
  run.stdout_summary = std::move(out);
  run.stderr_summary = std::move(err);
  run.at = time::now_utc();
  return run;
}

TEST(DebugFingerprint, HashesTheCommandAndTheFirstLinesOnly) {
  // Values of the published 64-bit FNV-1a, computed independently.
  EXPECT_EQ(debug_fingerprint("cargo test", "line one\nmore", "  err one \r\nlater"), "d5052481d8a8da96");
  EXPECT_EQ(debug_fingerprint("cargo test", "", ""), "f60f27c15bb519d5");
  // Leading zero nibbles are kept.
  EXPECT_EQ(debug_fingerprint("cmd4403", "", ""), "000c3da849b78c6a");

  // a and b differ only after the first line of each stream, so they count as the same failure and
  // share a fingerprint; c changes the first stdout line from "FAIL a" to "FAIL b".
  const auto a = debug_packet_from_verification(failed_run("make test", "FAIL a\n1 passed", "boom\nx"), ".");
  const auto b = debug_packet_from_verification(failed_run("make test", "FAIL a\n9 passed", "boom\ny"), ".");
  const auto c = debug_packet_from_verification(failed_run("make test", "FAIL b\n1 passed", "boom\nx"), ".");
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  EXPECT_NE(a.fingerprint, c.fingerprint);
  EXPECT_TRUE(ids::has_id_form(a.id, "debug_")) << a.id;
  EXPECT_NE(a.id, b.id);
}

TEST(SuspectedFiles, NamesEndingInAListedExtensionThatExistOrHoldASlash) {
  kelvane::testing::TempDir root;
  // A bare name is kept only if it exists under the root, so these two files decide the lib.rs and
  // setup.py cases; a name with a slash is kept without existing, as src/lib.rs shows.
  std::ofstream(root.path() / "lib.rs") << "";
  std::ofstream(root.path() / "setup.py") << "";
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"error at src/lib.rs:10:5", {"src/lib.rs"}},
      {"lib.rs failed; other.rs missing", {"lib.rs"}},
      {"see web/App.tsx and config/settings.json", {"config/settings.json", "web/App.tsx"}},
      {"main.rsx is odd", {}},  // main.rs does not exist here and holds no slash
      {"./main.rsx", {"./main.rs"}},
      {"a/b.jsx a/c.js a/d.toml a/e.go a/f.md a/g.ts",
       {"a/b.jsx", "a/c.js", "a/d.toml", "a/e.go", "a/f.md", "a/g.ts"}},
      {"x/.rs x/y.txt .rs", {"x/.rs"}},
      {"setup.py setup.py setup.py", {"setup.py"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(suspected_files(c.text, root.path()), c.names);
  }

  std::string many;
  // The numbers run downwards, so d/f1.py stands last in the text yet must be listed first; '.'
  // sorts before '0', which puts it ahead of d/f10.py.
  for (int i = 30; i > 0; --i) many += "d/f" + std::to_string(i) + ".py ";
  const std::vector<std::string> listed = suspected_files(many, root.path());
  ASSERT_EQ(listed.size(), kMaxSuspectedFiles);
  EXPECT_EQ(listed.front(), "d/f1.py");
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST(DebugPacketFromSession, TakesTheNewestFailedRunAndStoresIt) {
  kelvane::testing::TempDir dir;
  const state::LocalState state = state::LocalState::open(dir.path() / "state.sqlite");
  const auto at = time::now_utc();
  auto passed = failed_run("make test", "ok", "");
  passed.success = true;
  // The last event is a pass, so the search must step over it to "make new", and must not settle
  // on the older "make old".
  const std::vector<E> events = {
      E::VerificationRun{at, failed_run("make old", "first", ""), std::nullopt},
      E::VerificationRun{at, failed_run("make new", "second", "src/a.rs"), std::nullopt},
      E::VerificationRun{at, passed, std::nullopt},
  };
  const DebugPacket packet = create_debug_packet_from_session(state, "s1", events);
  EXPECT_EQ(packet.command, "make new");
  EXPECT_EQ(packet.suspected_files, std::vector<std::string>{"src/a.rs"});
  const auto stored = state.artifacts().list_agentic_artifacts(std::string("debug_packet"), 10);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].scope, "s1");
  EXPECT_EQ(stored[0].title, "Debug packet");
  EXPECT_EQ(stored[0].payload["id"], packet.id);

  // Neither an empty session nor one with only a passing run gives a packet; both end in the
  // error.
  for (const std::vector<E>& none : {std::vector<E>{}, std::vector<E>{E::VerificationRun{at, passed, {}}}}) {
    EXPECT_EQ(
        kelvane::testing::error_of([&] { create_debug_packet_from_session(state, "s2", none); }).full_text(),
        "no failed verification run found in the session");
  }
  // Still one artifact, the packet from "s1": the calls that threw stored nothing.
  EXPECT_EQ(state.artifacts().list_agentic_artifacts(std::string("debug_packet"), 10).size(), 1u);
}

}  // namespace
}  // namespace kelvane::agentic
