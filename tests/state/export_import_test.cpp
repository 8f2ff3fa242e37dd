/*
 * Checks that memories, artifacts and the JSON files under the data directory go out as one
 * document and come back in, whole or one section at a time. A typical test fills the state
 * through its stores or writes files by hand, runs an export or import on the fixture's handle,
 * then reads the result back through the stores, by SQL or from the files. Some tests open a
 * second installation in its own directory, so that the ids imported are new to the receiving
 * side.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "log/log.hpp"
#include "sqlite/sqlite.hpp"
#include "state/artifact_store.hpp"
#include "state/memory_store.hpp"
#include "state/record_json_value.hpp"
#include "state/state_transfer.hpp"
#include "state_fixture.hpp"

namespace kelvane::state {
namespace {

// Adds file access and a row count to the fixture's database helpers, because skills and profiles
// live as files beside the database, not in it.
class ExportImportTest : public StateTest {
 protected:
  /// The budgets of a fresh installation.
  static constexpr MemoryBudgets kBudgets{.user = 1500, .memory = 2500};

  std::filesystem::path data() const { return dir_.path() / "data"; }

  // Makes the parent directories first: opening a stream creates none, and the write would be lost
  // without an error.
  void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::int64_t rows() {
    return count("SELECT (SELECT COUNT(*) FROM memory_entries) + (SELECT COUNT(*) FROM agentic_artifacts)");
  }
};

TEST_F(ExportImportTest, EmptyInstallationExportsEmptySections) {
  // The dump can be compared as text because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(state_.transfer().export_all().dump(),
            R"({"artifacts":[],"memories":[],"repo_profiles":[],"skills":[],"version":1})");
}

TEST_F(ExportImportTest, ExportCarriesEntriesArtifactsAndJsonFilesOnly) {
  state_.memory().add_memory("user", "likes tea", 1500);
  state_.artifacts().record_agentic_artifact("code_map", "repo", "Code map", nlohmann::json{{"files", 3}});
  write(data() / "skills" / "a.b.json", R"({"z":1,"a":2})");
  // Only a.b.json may come out of skills: the extension is matched by exact case and must come
  // last, text that does not parse is left out, and a folder with a SKILL.md yields no entry.
  write(data() / "skills" / "x.JSON", "{}");
  write(data() / "skills" / "x.json.bak", "{}");
  write(data() / "skills" / "broken.json", "{");
  write(data() / "skills" / "dir" / "SKILL.md", "# Skill");
  write(data() / "repo-profiles" / "abc.json", "[1]");
  const auto doc = state_.transfer().export_all();
  ASSERT_EQ(doc["memories"].size(), 1u);
  EXPECT_EQ(doc["memories"][0]["content"], "likes tea");
  ASSERT_EQ(doc["artifacts"].size(), 1u);
  EXPECT_EQ(doc["artifacts"][0]["payload"], nlohmann::json({{"files", 3}}));
  // Just the last extension is cut from the name, so a.b.json has the id a.b. Keys come out
  // sorted, a before z, whatever their order in the file.
  EXPECT_EQ(doc["skills"].dump(), R"([{"content":{"a":2,"z":1},"id":"a.b"}])");
  EXPECT_EQ(doc["repo_profiles"].dump(), R"([{"content":[1],"id":"abc"}])");
}

TEST_F(ExportImportTest, ReimportingAnExportAddsNothingAndRewritesFilesPretty) {
  state_.memory().add_memory("memory", "note", 2500);
  state_.artifacts().record_agentic_artifact("k", "s", "t", nlohmann::json(1));
  write(data() / "skills" / "s.json", R"({"b":[1,2]})");
  const auto doc = state_.transfer().export_all();
  // Both rows carry ids that are already stored, so neither is added and the count stays at 2,
  // while the skill file is written anew from its parsed content.
  state_.transfer().import_all(doc, kBudgets);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(read(data() / "skills" / "s.json"), "{\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST_F(ExportImportTest, ImportIntoAnotherInstallationKeepsIdsAndTimes) {
  testing::TempDir other_dir;
  LocalState other = LocalState::open(other_dir.path() / "state.sqlite");
  const auto entry = state_.memory().add_memory("user", "likes tea", 1500);
  const auto artifact = state_.artifacts().record_agentic_artifact("k", "s", "t", nlohmann::json{{"a", 1}});
  other.transfer().import_all(state_.transfer().export_all(), kBudgets);
  EXPECT_EQ(other.memory().list_memory(), std::vector<MemoryEntry>{entry});
  EXPECT_EQ(other.artifacts().get_agentic_artifact(artifact.id), artifact);
  // Stored in the canonical form, not with the document's "Z".
  auto conn = other.connect();
  // Read as raw text, because parsing it back would make both spellings of the time equal.
  auto stmt = conn.prepare("SELECT created_at FROM memory_entries");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_text(0), format_datetime(entry.created_at));
}

// Nothing told an imported merge or workstream record from one made here
// but the missing journal of its merge.
TEST_F(ExportImportTest, ImportedArtifactsAreMarkedAndOwnOnesStayUnmarked) {
  const auto own =
      state_.artifacts().record_agentic_artifact("merge", "ws_1", "Merge ws_1", nlohmann::json(1));
  testing::TempDir other_dir;
  const LocalState other = LocalState::open(other_dir.path() / "state.sqlite");
  const auto theirs =
      other.artifacts().record_agentic_artifact("workstream", "arun", "worker-1", nlohmann::json(2));
  auto doc = other.transfer().export_all();
  doc["artifacts"].push_back({{"kind", "merge"}, {"payload", 3}});  // without an id: stored as new
  doc["artifacts"].push_back(to_json_value(own));                   // an id already stored here
  state_.transfer().import_all(doc, kBudgets);
  state_.transfer().import_global_state_entry("artifacts", nlohmann::json::parse(R"([{"kind": "merge"}])"),
                                              kBudgets);

  // Four records are listed: own, theirs and one from each of the two entries without an id. Own
  // must stay unmarked although the document named its id again.
  for (const AgenticArtifactRecord& record : state_.artifacts().list_agentic_artifacts(std::nullopt, 10)) {
    SCOPED_TRACE(record.id);
    EXPECT_EQ(state_.artifacts().is_imported_agentic_artifact(record.id), record.id != own.id);
  }
  EXPECT_EQ(state_.artifacts().get_agentic_artifact(theirs.id), theirs);
  // The mark belongs to the installation that imported, not to the record as exported.
  EXPECT_FALSE(other.artifacts().is_imported_agentic_artifact(theirs.id));
  // The mark goes with its record.
  state_.artifacts().remove_agentic_artifact(theirs.id);
  EXPECT_FALSE(state_.artifacts().is_imported_agentic_artifact(theirs.id));
}

TEST_F(ExportImportTest, WrongTypesAndBadTimesTakeDefaultsAndStayReadable) {
  // Three of the seven memories are stored. An unknown target, blank content, content that is no
  // string and an entry that is no object each drop that one entry and let the import go on.
  const auto doc = nlohmann::json::parse(R"({
    "version": "whatever",
    "memories": [
      {"id": "mem_a", "target": "agent", "content": "kept as memory", "created_at": "not a time", "updated_at": 5},
      {"id": "mem_b", "target": 7, "content": "defaults to user", "created_at": "2025-01-02T03:04:05+01:00"},
      {"content": "no identity"},
      {"id": "mem_c", "target": "nope", "content": "unsupported target", "created_at": "2025-01-01T00:00:00Z"},
      {"id": "mem_d", "content": "   ", "created_at": "2025-01-01T00:00:00Z"},
      {"id": "mem_e", "content": 12, "created_at": "2025-01-01T00:00:00Z"},
      "not an object"
    ],
    "artifacts": [
      {"id": "a1", "created_at": "2025-01-01T00:00:00Z", "kind": 3, "title": null, "payload": {"x": 1}},
      {"kind": "loose", "payload": [1]},
      42
    ],
    "skills": [{"content": {"k": 1}}, {"id": "../escape", "content": 1}, {"id": "nul"}],
    "repo_profiles": "not an array"
  })");
  const auto before = time::now_utc();
  state_.transfer().import_all(doc, kBudgets);
  // Every stored time reads back: listings work.
  const auto memories = state_.memory().list_memory();
  ASSERT_EQ(memories.size(), 3u);
  // The target agent is stored as memory; a target of the wrong type or none at all falls to user,
  // which gives the two entries counted below.
  EXPECT_EQ(state_.memory().list_memory(std::string("memory"))[0].id, "mem_a");
  EXPECT_GE(state_.memory().list_memory(std::string("memory"))[0].created_at, before);
  const auto users = state_.memory().list_memory(std::string("user"));
  ASSERT_EQ(users.size(), 2u);
  // 03:04:05 at +01:00 is 02:04:05 in UTC, and the missing updated_at takes the value of
  // created_at.
  EXPECT_EQ(text("SELECT created_at || ' ' || updated_at FROM memory_entries WHERE id = 'mem_b'"),
            "2025-01-02T02:04:05+00:00 2025-01-02T02:04:05+00:00");
  const auto artifacts = state_.artifacts().list_agentic_artifacts(std::nullopt, 10);
  ASSERT_EQ(artifacts.size(), 2u);
  const auto a1 = state_.artifacts().get_agentic_artifact("a1");
  EXPECT_EQ(a1->kind, "unknown");
  EXPECT_EQ(a1->scope, "imported");
  EXPECT_EQ(a1->title, "Imported artifact");
  EXPECT_EQ(state_.artifacts().latest_agentic_artifact(std::string("loose"))->payload,
            nlohmann::json::array({1}));
  // A skill without an id goes to unknown.json, and one without content is written as null.
  EXPECT_EQ(read(data() / "skills" / "unknown.json"), "{\n  \"k\": 1\n}");
  EXPECT_EQ(read(data() / "skills" / "nul.json"), "null");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape.json"));
  EXPECT_FALSE(std::filesystem::exists(data() / "repo-profiles"));
}

TEST_F(ExportImportTest, DatabaseFailureLeavesNothingOfTheImport) {
  const auto doc = nlohmann::json::parse(R"({
    "memories": [{"id": "mem_1", "content": "first", "created_at": "2025-01-01T00:00:00Z"}],
    "artifacts": [{"kind": "k", "payload": 1}, {"kind": "fails", "payload": 2}]
  })");
  // The trigger lets the first artifact in and aborts on the second. The count of 0 afterwards
  // shows that the whole import is one transaction, memories included.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON agentic_artifacts WHEN NEW.kind = 'fails' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(error_text([&] { state_.transfer().import_all(doc, kBudgets); }), "refused");
  EXPECT_EQ(rows(), 0);
}

TEST_F(ExportImportTest, ImportedMemoryUsesTargetBudgetAndSkipsWhatDoesNotFit) {
  // Leaves 5 characters of the user budget. The entry "fits" brings 4, and 1495 + 4 = 1499; the
  // next two bring 12 and 14 and are skipped without ending the import. The agent entry counts
  // against the separate memory budget of 2500.
  state_.memory().add_memory("user", std::string(1495, 'u'), 1500);
  const auto doc = nlohmann::json::parse(R"({"memories": [
      {"content": "fits"},
      {"content": "does not fit"},
      {"id": "mem_x", "content": "no room either", "created_at": "2025-01-01T00:00:00Z"},
      {"target": "agent", "content": "plenty of room here"}
  ]})");
  state_.transfer().import_all(doc, kBudgets);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE target = 'user'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE content = 'fits'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE target = 'memory'"), 1);
  // The direct form behaves the same.
  state_.transfer().import_memory("mem_y", "user", "xy", "2025-01-01T00:00:00Z", "", 1500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries WHERE id = 'mem_y'"), 0);
  // Called directly, an unknown target throws, while in a document it just drops the entry.
  EXPECT_EQ(error_text([&] { state_.transfer().import_memory("mem_z", "bad", "x", "", "", 1500); }),
            "unsupported memory target 'bad', expected 'user' or 'memory'");
}

TEST_F(ExportImportTest, SkipWarningNamesItsFields) {
  // Formats the line directly to pin its layout: fields follow the message as name=value, in the
  // order given, strings without quotes.
  EXPECT_EQ(
      log::format_line(log::Level::Warn, "kelvane::state", "skipping memory import: would exceed char limit",
                       {{"target", "user"}, {"current", 1495}, {"incoming", 12}, {"limit", 1500}},
                       log::Color::Never),
      " WARN kelvane::state: skipping memory import: would exceed char limit target=user current=1495 "
      "incoming=12 limit=1500");
}

TEST_F(ExportImportTest, NonObjectDocumentsImportNothing) {
  for (const char* text : {"[1,2]", "{}", "null", R"({"memories": {"content": "x"}})"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(state_.transfer().import_all(nlohmann::json::parse(text), kBudgets));
  }
  EXPECT_EQ(rows(), 0);
}

TEST_F(ExportImportTest, GlobalStateSections) {
  // The section is called memory here, not memories as in the exported document. The first entry
  // goes to user by default, the second to memory, and the empty one is dropped, which leaves 2.
  state_.transfer().import_global_state_entry(
      "memory",
      nlohmann::json::parse(
          R"([{"content": "from service"}, {"target": "agent", "content": "x"},
                                                     {"content": ""}])"),
      kBudgets);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 2);
  const auto artifacts = nlohmann::json::parse(R"([{"kind": "k", "payload": {"a": 1}}, {"title": "T"}])");
  state_.transfer().import_global_state_entry("artifacts", artifacts, kBudgets);
  // Entries without an id have nothing to be matched by, so a second import stores them again: 2 +
  // 2 = 4.
  state_.transfer().import_global_state_entry("artifacts", artifacts, kBudgets);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agentic_artifacts"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agentic_artifacts WHERE title = 'T' AND kind = 'unknown'"), 2);
  state_.transfer().import_global_state_entry(
      "skills", nlohmann::json::parse(R"([{"id": "s", "content": []}])"), kBudgets);
  EXPECT_EQ(read(data() / "skills" / "s.json"), "[]");
  for (const char* key : {"memories", "repo_profiles"}) {
    EXPECT_NO_THROW(state_.transfer().import_global_state_entry(
        key, nlohmann::json::array({{{"content", "x"}}}), kBudgets));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entries"), 2);
}

}  // namespace
}  // namespace kelvane::state
