/*
 * Tests the JSON form of a repository profile: the text that is written, what the reader lets pass
 * and what it refuses. sample() and kSampleText are the same profile as an object and as text, so
 * they have to change together. The reader tests edit that text by searching for exact fragments,
 * which ties them to its indent and key order. Refusals are compared by the start of the message,
 * because the position in the text follows it.
 */
#include "repo_profile/repo_profile.hpp"

#include <gtest/gtest.h>

#include "error/error.hpp"

namespace kelvane::repo_profile {
namespace {

RepoProfile sample() {
  RepoProfile p;
  p.version = 1;
  p.repo_root = "/work/shop";
  // This is the id that hashing the root "/work/shop" gives.
  p.repo_id = "55b59e8ddb35f8b8";
  p.project_kind = "rust";
  p.languages = {"rust"};
  p.manifests = {"Cargo.toml"};
  // 255 is the largest value of an 8-bit number, so the refusal test can step over the edge by
  // turning it into 256.
  p.workflow_commands = {workflow("test", "cargo test", "Cargo.toml", 255, WorkflowCategory::Test)};
  // One time has a fraction and one has none: the first must keep all nine digits, the second is
  // written without a fraction.
  p.created_at = time::parse_strict("2025-03-01T09:30:00.000000007Z");
  p.updated_at = time::parse_strict("2025-03-02T09:30:00Z");
  return p;
}

// The message of what reading `text` throws.
std::string read_error(std::string_view text) {
  try {
    // The result is dropped, since only the exception matters. Anything other than Error passes
    // through and fails the test.
    read_repo_profile(text);
  } catch (const Error& e) {
    return e.what();
  }
  // Matches no expected message, so a text that is wrongly accepted fails its case.
  return "no error";
}

constexpr std::string_view kSampleText = R"({
  "version": 1,
  "repo_root": "/work/shop",
  "repo_id": "55b59e8ddb35f8b8",
  "project_kind": "rust",
  "languages": [
    "rust"
  ],
  "manifests": [
    "Cargo.toml"
  ],
  "workflow_commands": [
    {
      "name": "test",
      "command": "cargo test",
      "working_dir": ".",
      "source": "Cargo.toml",
      "confidence": 255,
      "category": "test",
      "user_approved": false
    }
  ],
  "conventions_files": [],
  "generated_paths": [],
  "ignored_paths": [],
  "created_at": "2025-03-01T09:30:00.000000007Z",
  "updated_at": "2025-03-02T09:30:00Z"
})";

TEST(RepoProfileJson, PrettyTextIsTheFileFormat) {
  EXPECT_EQ(to_pretty_json(sample()), kSampleText);
  EXPECT_EQ(read_repo_profile(kSampleText), sample()) << "round trip to the nanosecond";
}

TEST(RepoProfileJson, WorkflowBuilderDefaults) {
  const WorkflowCommand c = workflow("lint", "npm run lint", "package.json", 85, WorkflowCategory::Lint);
  EXPECT_EQ(c.working_dir, ".");
  EXPECT_FALSE(c.user_approved);
}

TEST(RepoProfileJson, ReaderAcceptsLenientInputs) {
  std::string text(kSampleText);
  EXPECT_EQ(read_repo_profile(text + "\n \t"), sample()) << "white space after the brace";

  std::string extra = text;
  // Position 1 is just behind the opening brace, so the unknown key comes first.
  extra.insert(1, "\n  \"future\": {\"x\": [1]},");
  const RepoProfile p = read_repo_profile(extra);
  EXPECT_EQ(to_pretty_json(p), kSampleText) << "unknown keys are not kept";

  std::string no_approved = text;
  // user_approved is the last key of the command, so the comma before it has to go as well. A
  // missing flag reads as false.
  no_approved.replace(no_approved.find(",\n      \"user_approved\": false"),
                      std::string_view(",\n      \"user_approved\": false").size(), "");
  EXPECT_FALSE(read_repo_profile(no_approved).workflow_commands.at(0).user_approved);

  std::string unit_map = text;
  unit_map.replace(unit_map.find("\"category\": \"test\""), std::string_view("\"category\": \"test\"").size(),
                   "\"category\": {\"lint\": null}");
  // A category may also be an object with one key and a null value. Lint in place of the sample's
  // test shows that the key is really read.
  EXPECT_EQ(read_repo_profile(unit_map).workflow_commands.at(0).category, WorkflowCategory::Lint);

  std::string array_command = text;
  const std::size_t open = array_command.find("{\n      \"name\"");
  const std::size_t close = array_command.find("}", open);
  // A command may be an array of its values in key order. Six of the seven are given; only the
  // last, user_approved, may be left out. The first closing brace ends the command, as it holds no
  // nested object.
  array_command.replace(open, close - open + 1, R"(["t","make test",".","Makefile",70,"test"])");
  const WorkflowCommand c = read_repo_profile(array_command).workflow_commands.at(0);
  EXPECT_EQ(c.command, "make test");
  EXPECT_FALSE(c.user_approved);
}

TEST(RepoProfileJson, ReaderRefusals) {
  const std::string text(kSampleText);
  // Changes the first match only, so a fragment must be long enough to hit the right spot. A
  // fragment that is not found is reported, and then replace throws out_of_range.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* message_start;
  };
  // "test" is also the command's name, so the capitals case includes the start of the next key to
  // reach the category. The short array case shows that a whole profile may be an array too, but
  // needs all 12 values.
  const Case cases[] = {
      {"missing ignored_paths", replaced(",\n  \"ignored_paths\": []", ""), "missing field `ignored_paths`"},
      {"version twice", replaced("\"version\": 1,", "\"version\": 1, \"version\": 2,"),
       "duplicate field `version`"},
      {"confidence 256", replaced("255", "256"), "invalid value: integer `256`, expected u8"},
      {"negative confidence", replaced("255", "-1"), "invalid value: integer `-1`, expected u8"},
      {"user_approved null", replaced("\"user_approved\": false", "\"user_approved\": null"),
       "invalid type: null, expected a boolean"},
      {"category in capitals", replaced("\"test\",\n      \"user", "\"Test\",\n      \"user"),
       "unknown variant `Test`, expected one of `test`, `lint`, `build`, `format`, `typecheck`, `smoke`"},
      {"category a number", replaced("\"category\": \"test\"", "\"category\": 3"), "expected value"},
      {"null list", replaced("\"ignored_paths\": []", "\"ignored_paths\": null"),
       "invalid type: null, expected a sequence"},
      {"text after the brace", text + "x", "trailing characters"},
      {"short array", "[1, \"/r\"]", "invalid length 2, expected struct RepoProfile with 12 elements"},
      {"not an object", "\"x\"", "invalid type: string \"x\", expected struct RepoProfile"},
      {"bad time", replaced("2025-03-02T09:30:00Z", "yesterday"), "input contains invalid characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = read_error(c.text);
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    // The place in the text must be given for syntax errors and for wrong values alike.
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

TEST(RepoProfileJson, ShortCommandArrayNamesTheRecord) {
  std::string text(kSampleText);
  const std::size_t open = text.find("{\n      \"name\"");
  // Two values are too few, and the message names the inner record, not the profile around it. It
  // counts all seven fields, the optional one included.
  text.replace(open, text.find('}', open) - open + 1, R"(["t","make test"])");
  EXPECT_EQ(read_error(text).rfind("invalid length 2, expected struct WorkflowCommand with 7 elements", 0),
            0u);
}

TEST(RepoProfileJson, RootThatIsNotUtf8CannotBeWritten) {
  RepoProfile p = sample();
  p.repo_root = "/work/\xff";
  try {
    // Writing refuses a root that is not UTF-8, whereas hashing it for the id puts U+FFFD in place
    // of bad bytes. The stored root is thus never an altered path.
    to_pretty_json(p);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace kelvane::repo_profile
