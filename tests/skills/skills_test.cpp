/*
 * Checks how a free-form id and a Markdown file become a skill, and how a skill is created,
 * listed, rendered and turned into JSON. The fixture's put writes raw bytes under an exact
 * directory name, and the functions under test then read them by id. Creation is checked the other
 * way, by reading back the file it wrote. Failures are mostly compared as a whole chain of
 * messages, so both the outer context and the inner cause are fixed.
 */
#include "skills/skills.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "error/error.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::skills {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_text;
using kelvane::testing::write_text;

// The message chain of what `f` throws, joined with " | ".
template <class F>
std::string error_chain(F&& f) {
  const Error e = kelvane::testing::error_of(f);
  std::string out;
  // The separator goes in front of a message once there is text before it, so "read p" and "Not a
  // directory" give "read p | Not a directory".
  for (const auto& m : e.chain()) out += (out.empty() ? "" : " | ") + m;
  return out;
}

TEST(SanitizeSkillId, NormalisesOrRefuses) {
  struct Case {
    const char* name;
    const char* id;
    const char* expected;  // the id, or the error message
  };
  // A character that may not stay becomes one hyphen, and hyphens are then trimmed from both ends:
  // "../../etc/passwd" turns into "------etc-passwd" and then "etc-passwd". Replacement works per
  // character, not per byte, so the two-byte letter in the "caf" case gives one hyphen beside the
  // one already there. Blank or slash-only ids fail before this step, while "..." fails after it,
  // hence the two messages.
  const Case cases[] = {
      {"spaces, slash and capitals", " /Rust Verifier ", "rust-verifier"},
      {"already sanitized", "code-review", "code-review"},
      {"runs are not collapsed", "a  b", "a--b"},
      {"underscores stay at the ends", "_x_", "_x_"},
      {"non-ASCII letter becomes one hyphen", "caf\xc3\xa9-bar", "caf--bar"},
      {"leading non-ASCII trimmed away", "\xc3\xa9t\xc3\xa9", "t"},
      {"path characters cannot escape", "../../etc/passwd", "etc-passwd"},
      {"dots inside", "a.b", "a-b"},
      {"only slashes", "///", "skill id cannot be empty"},
      {"blank", " \t ", "skill id cannot be empty"},
      {"only dots", "...", "skill id cannot be empty after sanitization"},
      {"only underscores is valid", "__", "__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // Results and error texts share one column, so a case that throws where an id was expected
    // shows its message in the failure.
    try {
      got = sanitize_skill_id(c.id);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(HumanizeSkillId, TitlesPieces) {
  EXPECT_EQ(humanize_skill_id("rust-verifier"), "Rust Verifier");
  EXPECT_EQ(humanize_skill_id("python-test-loop"), "Python Test Loop");
  // Hyphens and underscores both split, and empty pieces are dropped: "a__b-9x" gives "a", "b" and
  // "9x". A piece that starts with a digit stays as it is.
  EXPECT_EQ(humanize_skill_id("a__b-9x"), "A B 9x");
  EXPECT_EQ(humanize_skill_id("__"), "");
  EXPECT_EQ(humanize_skill_id("-_-"), "");
}

// GoogleTest builds a new fixture for each test, so files do not carry over. The skills directory
// is a child of the temporary one and does not exist until a test writes to it, which the tests
// for missing directories rely on.
class SkillsDirTest : public ::testing::Test {
 protected:
  stdfs::path dir() const { return tmp_.path() / "skills"; }
  // The id is used unchanged as the directory name, so a test can store a skill under a name that
  // sanitizing would alter.
  void put(std::string_view id, std::string_view text) { write_text(dir() / id / "SKILL.md", text); }

 private:
  testing::TempDir tmp_;
};

TEST_F(SkillsDirTest, TitleAndDescriptionRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* title;
    std::optional<std::string> description;
  };
  // The title is the first line that, once trimmed, starts with one number sign and a space. The
  // description is the first non-blank line that does not start with a number sign, wherever it
  // stands, and it covers that one line and not the whole paragraph.
  const Case cases[] = {
      {"heading then paragraph", "# My Skill\n\nDo things.\nMore.\n", "My Skill", "Do things."},
      {"no heading takes the humanized id", "plain text\n", "Demo Skill", "plain text"},
      {"double number sign never titles", "## Sub\n# Real\n", "Real", std::nullopt},
      {"indented heading is trimmed", "   #   Spaced  \r\nbody\r\n", "Spaced", "body"},
      {"hash then tab is no heading", "#\tNope\n", "Demo Skill", std::nullopt},
      {"description may precede the heading", "intro line\n# Title\n", "Title", "intro line"},
      {"heading only", "# Only", "Only", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("demo-skill", c.text);
    // Loading sanitizes the id, so "Demo Skill" reaches the directory "demo-skill".
    const Skill s = load_skill(dir(), "Demo Skill");
    EXPECT_EQ(s.id, "demo-skill");
    EXPECT_EQ(s.path, dir() / "demo-skill" / "SKILL.md");
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.description, c.description);
    // The content keeps the exact file text, including carriage returns, although title and
    // description are trimmed.
    EXPECT_EQ(s.content, c.text);
  }
}

TEST_F(SkillsDirTest, SizeLimitIsInclusive) {
  put("big", std::string(32768, 'x'));
  EXPECT_EQ(load_skill(dir(), "big").content.size(), 32768u);
  put("big", std::string(32769, 'x'));
  // Sizes in the message are divided by 1024 and rounded down. One byte over the limit, 32769,
  // therefore still reads as 32KB, and 40965 bytes read as 40KB.
  EXPECT_EQ(error_chain([&] { load_skill(dir(), "big"); }), "skill big is 32KB, exceeds 32KB limit");
  put("big", std::string(40 * 1024 + 5, 'x'));
  EXPECT_EQ(error_chain([&] { load_skill(dir(), "big"); }), "skill big is 40KB, exceeds 32KB limit");
}

TEST_F(SkillsDirTest, UnreadableFilesFailWithReadContext) {
  const std::string path = (dir() / "gone" / "SKILL.md").string();
  EXPECT_EQ(error_chain([&] { load_skill(dir(), "gone"); }), "read " + path + " | No such file or directory");
  put("bad", "# Bad\n\xff\xfe\n");
  const std::string bad = (dir() / "bad" / "SKILL.md").string();
  EXPECT_EQ(error_chain([&] { load_skill(dir(), "bad"); }),
            "read " + bad + " | stream did not contain valid UTF-8");
  // The id is refused before a path is built, so there is no "read" context in front of the
  // message.
  EXPECT_EQ(error_chain([&] { load_skill(dir(), "..."); }), "skill id cannot be empty after sanitization");
}

TEST_F(SkillsDirTest, FindingASkillAnswersNothingForOneThatIsNotThere) {
  put("search", "# Search\n");
  ASSERT_TRUE(find_skill(dir(), "/Search").has_value());
  EXPECT_EQ(find_skill(dir(), "/Search")->id, "search");
  // Ids that sanitizing would refuse count as a miss here, while load_skill throws for them.
  for (const std::string_view id : {"gone", "", "/", "..."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(find_skill(dir(), id), std::nullopt);
  }
  EXPECT_EQ(find_skill(dir() / "missing", "search"), std::nullopt);
  // One that is there but does not load is a failure, not a miss.
  put("bad", "# Bad\n\xff\xfe\n");
  EXPECT_EQ(error_chain([&] { find_skill(dir(), "bad"); }),
            "read " + (dir() / "bad" / "SKILL.md").string() + " | stream did not contain valid UTF-8");
  put("big", std::string(32769, 'x'));
  EXPECT_EQ(error_chain([&] { find_skill(dir(), "big"); }), "skill big is 32KB, exceeds 32KB limit");
}

TEST_F(SkillsDirTest, ListingSkipsWhatIsNotASkill) {
  EXPECT_TRUE(list_skills(dir()).empty()) << "a missing directory lists nothing";
  put("zeta", "# Zeta\n");
  put("alpha", "# Alpha\n");
  // This entry and the ones after it are each left out for a different reason: an unsanitized
  // name, an oversized file, a directory without SKILL.md, a file outside a skill directory, and a
  // symbolic link.
  put("Upper Case", "# Stored under a name that is not sanitized\n");
  put("toolarge", std::string(32769, 'y'));
  stdfs::create_directories(dir() / "empty-dir");
  write_text(dir() / "loose-file.md", "# Loose\n");
  // The link points at a valid skill and has a valid name, so following it would add "linked" to
  // the result.
  stdfs::create_directory_symlink(dir() / "alpha", dir() / "linked");

  const std::vector<Skill> skills = list_skills(dir());
  std::vector<std::string> ids;
  for (const Skill& s : skills) ids.push_back(s.id);
  // "zeta" was stored first, so this order shows that the listing sorts.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "zeta"}));
}

// A missing directory lists nothing, but a path that exists and is not a directory is an error.
TEST_F(SkillsDirTest, ListingAFileInsteadOfADirectoryFails) {
  write_text(dir(), "not a directory");
  EXPECT_EQ(error_chain([&] { list_skills(dir()); }), "read " + dir().string() + " | Not a directory");
}

TEST_F(SkillsDirTest, CreateBuildsTheFileText) {
  struct Case {
    const char* name;
    std::optional<std::string> description;
    const char* content;
    const char* file;
  };
  // Content with its own heading is trimmed and kept, and the description argument is dropped.
  // Otherwise the heading made from the id, the trimmed description if it is not blank, and the
  // content are joined by blank lines and closed with a newline.
  const Case cases[] = {
      {"own heading kept verbatim, trimmed", "ignored", "\n  # Mine\n\nbody\n\n", "# Mine\n\nbody"},
      {"heading and description added", "  Review code.  ", "  Look closely.\n",
       "# Code Review\n\nReview code.\n\nLook closely.\n"},
      {"blank description left out", " \n ", "Look closely.", "# Code Review\n\nLook closely.\n"},
      {"no description", std::nullopt, "Look closely.", "# Code Review\n\nLook closely.\n"},
  };
  // The cases share one id, so each pass also shows that creating replaces an existing file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Skill s = create_skill(dir(), "Code Review", c.description, c.content);
    EXPECT_EQ(read_text(dir() / "code-review" / "SKILL.md"), c.file);
    EXPECT_EQ(s.content, c.file);
  }
  const Skill described = create_skill(dir(), "code-review", std::string("Review code."), "Look closely.");
  EXPECT_EQ(described.title, "Code Review");
  EXPECT_EQ(described.description, "Review code.");
}

TEST_F(SkillsDirTest, CreateRefusesBlankContentAndLeavesNothing) {
  EXPECT_EQ(error_chain([&] { create_skill(dir(), "x", std::nullopt, " \n\t"); }),
            "skill content cannot be empty");
  // Content is checked before any directory is made, so a refusal leaves no trace on disk.
  EXPECT_FALSE(stdfs::exists(dir()));
}

TEST_F(SkillsDirTest, CreateAppliesTheSizeLimitBeforeWriting) {
  // 7 bytes of heading plus 40000 make 40007, which rounds down to 39KB.
  const std::string huge = "# Huge\n" + std::string(40000, 'z');
  EXPECT_EQ(error_chain([&] { create_skill(dir(), "huge", std::nullopt, huge); }),
            "skill huge is 39KB, exceeds 32KB limit");
  EXPECT_FALSE(stdfs::exists(dir() / "huge"));
}

TEST_F(SkillsDirTest, CreateReportsAnUnwritableDirectory) {
  write_text(dir() / "blocked", "a file where the skill directory should be");
  const std::string chain = error_chain([&] { create_skill(dir(), "blocked", std::nullopt, "x"); });
  // Searching backwards from position 0 is a starts-with test. The system's own reason after the
  // separator is left open.
  EXPECT_EQ(chain.rfind("create " + (dir() / "blocked").string() + " | ", 0), 0u) << chain;
}

TEST(RenderSkillContext, Blocks) {
  EXPECT_EQ(render_skill_context({}), "");
  Skill a{"a", "/s/a/SKILL.md", "A", std::nullopt, "# A\nbody\n"};
  Skill b{"b", "/s/b/SKILL.md", "Bee", std::nullopt, "# Bee"};
  // One newline follows each content and another separates the blocks. The content of "a" already
  // ends in a newline that is kept, so three stand in a row there.
  EXPECT_EQ(render_skill_context({a, b}),
            "Loaded skills:\n\n--- SKILL a (A) ---\n# A\nbody\n\n\n--- SKILL b (Bee) ---\n# Bee\n");
}

TEST(SkillToJson, SortedKeysAndNullDescription) {
  Skill s{"a", "/s/a/SKILL.md", "A", std::nullopt, "# A"};
  EXPECT_EQ(skill_to_json(s).dump(),
            R"({"content":"# A","description":null,"id":"a","path":"/s/a/SKILL.md","title":"A"})");
  s.description = "d";
  EXPECT_EQ(skill_to_json(s)["description"], "d");
  // A path can hold bytes that are not UTF-8, but a JSON string cannot, so the conversion has to
  // refuse it.
  s.path = "/s/\xff/SKILL.md";
  // The inner handler checks the message and rethrows, because EXPECT_THROW by itself checks just
  // the type.
  EXPECT_THROW(
      {
        try {
          skill_to_json(s);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
          throw;
        }
      },
      Error);
}

}  // namespace
}  // namespace kelvane::skills
