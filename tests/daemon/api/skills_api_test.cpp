/*
 * Sends requests to a running test daemon's skill endpoints and checks the JSON answers against
 * what ends up under `skills_dir`. A skill can get there by a direct POST or by applying a stored
 * suggestion, and both ways meet the same 32KB limit. Suggestions are put straight into the
 * daemon's own store, then listed, applied or rejected over HTTP. The tests also place files on
 * disk by hand to show which entries the listing and the lookup accept.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "state/suggestion_store.hpp"
#include "support/files.hpp"
#include "support/test_daemon.hpp"

namespace kelvane::daemon {
namespace {

using nlohmann::json;
using testing::json_of;
using testing::read_text;
using testing::TestDaemon;
using testing::write_text;

TEST(DaemonSkills, CreateListAndShow) {
  TestDaemon daemon;
  // Compared as raw text, so a daemon with no skills must answer an empty array, not null or a
  // missing key.
  EXPECT_EQ(daemon.get("/api/skills").body, R"({"skills":[]})");
  const std::filesystem::path dir = daemon.state().paths.skills_dir;

  const http::Response created = daemon.send_json(
      "POST", "/api/skills",
      {{"id", "Rust Verifier"}, {"description", "  Checks crates  "}, {"content", "\nRun tests.\n"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const json skill = json_of(created);
  EXPECT_EQ(skill["id"], "rust-verifier");
  EXPECT_EQ(skill["title"], "Rust Verifier");
  EXPECT_EQ(skill["description"], "Checks crates");
  EXPECT_EQ(skill["path"], (dir / "rust-verifier" / "SKILL.md").string());
  // The stored file is put together from the request: the id as sent becomes the heading, then the
  // trimmed description and the trimmed content, parted by blank lines, with one line feed at the
  // end.
  EXPECT_EQ(read_text(dir / "rust-verifier" / "SKILL.md"),
            "# Rust Verifier\n\nChecks crates\n\nRun tests.\n");

  // Upper case and an encoded blank sanitize to the same id.
  EXPECT_EQ(json_of(daemon.get("/api/skills/Rust%20VERIFIER")), skill);
  write_text(dir / "stray-file", "not a skill");
  // A directory needs a SKILL.md to count as a skill, so neither this one nor the stray file above
  // may show up or make the listing fail.
  std::filesystem::create_directories(dir / "empty-dir");
  const json listed = json_of(daemon.get("/api/skills"))["skills"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], skill);
}

TEST(DaemonSkills, RefusalsAnswerTheirStatus) {
  TestDaemon daemon;
  const std::filesystem::path dir = daemon.state().paths.skills_dir;
  // One byte over the limit of 32 * 1024 = 32768. The size in the message is rounded down, 32769 /
  // 1024 = 32, which is why the expected text says that 32KB exceeds 32KB.
  write_text(dir / "big" / "SKILL.md", std::string(32769, 'a'));
  struct Case {
    const char* what;
    http::Response response;
    int status;
    std::string error;
  };
  // The requests are sent while this list is being built, in the order written, so all answers are
  // in before the loop starts. A failed lookup answers 404 and a refused write 400. The encoded id
  // decodes to "..", of which sanitizing leaves nothing, so it cannot name the parent directory.
  // The 40000 bytes are reported as 39KB because 40000 / 1024 is cut to a whole number.
  const std::vector<Case> cases = {
      {"only dashes", daemon.get("/api/skills/---"), 404, "skill id cannot be empty after sanitization"},
      {"missing", daemon.get("/api/skills/nope"), 404, "read " + (dir / "nope" / "SKILL.md").string()},
      {"too large", daemon.get("/api/skills/big"), 404, "skill big is 32KB, exceeds 32KB limit"},
      {"climbing id", daemon.get("/api/skills/%2E%2E"), 404, "skill id cannot be empty after sanitization"},
      {"blank content", daemon.send_json("POST", "/api/skills", {{"id", "a"}, {"content", "  "}}), 400,
       "skill content cannot be empty"},
      {"blank id", daemon.send_json("POST", "/api/skills", {{"id", " / "}, {"content", "x"}}), 400,
       "skill id cannot be empty"},
      {"too large to write",
       daemon.send_json("POST", "/api/skills", {{"id", "c"}, {"content", std::string(40000, 'x')}}), 400,
       "skill c is 39KB, exceeds 32KB limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.response.status, c.status);
    EXPECT_EQ(json_of(c.response), (json{{"error", c.error}}));
  }
  // The size is checked before anything is created, so a refused write leaves no empty directory
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}

TEST(DaemonSkillSuggestions, ApplyWritesTheSkillAndRejectWritesNothing) {
  TestDaemon daemon;
  const state::LocalState& db = daemon.state().state;
  const auto applied =
      db.suggestions().suggest_skill("lint-fixer", "Fix lint", "Run the linter.", std::nullopt);
  const auto rejected =
      db.suggestions().suggest_skill("other", "Other", "Do other things.", std::string("why"));

  const json listed = json_of(daemon.get("/api/skills/suggestions"))["suggestions"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["skill_id"], "lint-fixer");
  EXPECT_TRUE(listed[0]["reason"].is_null());

  // The skill's title comes from its id, "lint-fixer" giving "Lint Fixer", while the description
  // is taken from the suggestion.
  const http::Response apply = daemon.send("POST", "/api/skills/suggestions/" + applied.id + "/apply");
  ASSERT_EQ(apply.status, 200) << apply.body;
  const json answer = json_of(apply);
  EXPECT_EQ(answer["id"], applied.id);
  EXPECT_EQ(answer["skill"]["id"], "lint-fixer");
  EXPECT_EQ(answer["skill"]["title"], "Lint Fixer");
  EXPECT_EQ(answer["skill"]["description"], "Fix lint");

  EXPECT_EQ(json_of(daemon.send("POST", "/api/skills/suggestions/" + rejected.id + "/reject")),
            (json{{"id", rejected.id}, {"status", "rejected"}}));
  EXPECT_FALSE(std::filesystem::exists(daemon.state().paths.skills_dir / "other"));
  // Applied and rejected suggestions both leave this list, which holds what is still waiting for a
  // decision.
  EXPECT_EQ(daemon.get("/api/skills/suggestions").body, R"({"suggestions":[]})");
  EXPECT_EQ(json_of(daemon.get("/api/skills"))["skills"].size(), 1u);

  // An unknown suggestion answers 400, unlike an unknown skill, which answers 404.
  const http::Response missing = daemon.send("POST", "/api/skills/suggestions/ssug_x/apply");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json_of(missing), (json{{"error", "skill suggestion 'ssug_x' not found"}}));

  // A skill the store refuses leaves its suggestion pending.
  const auto big = db.suggestions().suggest_skill("big", "Big", std::string(40 * 1024, 'x'), std::nullopt);
  const http::Response refused = daemon.send("POST", "/api/skills/suggestions/" + big.id + "/apply");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json_of(refused), (json{{"error", "skill big is 40KB, exceeds 32KB limit"}}));
  const json pending = json_of(daemon.get("/api/skills/suggestions"))["suggestions"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], big.id);
}

}  // namespace
}  // namespace kelvane::daemon
