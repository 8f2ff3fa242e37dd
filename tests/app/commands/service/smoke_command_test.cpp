// End to end: `kelvane smoke` with the built binary against the stand-in
// service, its throw-away workspace in a temporary directory of the test's.

#include "app/commands/service/smoke_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/hosted_fixtures.hpp"
#include "support/run_binary.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::app {
namespace {

namespace hosted = kelvane::testing::hosted;
using kelvane::testing::BinaryResult;
using kelvane::testing::Reply;

constexpr std::string_view kSmokeChat = "/v1/chat/completions";

// The model catalogue is served from the start, so a test only has to script the chat replies.
// Runs within one test share tmp() and the service.
class SmokeCommandTest : public ::testing::Test {
 protected:
  SmokeCommandTest() {
    std::filesystem::create_directories(tmp());
    hosted::serve_catalogue(svc_);
  }

  std::filesystem::path tmp() const { return home_.path() / "tmp"; }

  BinaryResult smoke(std::vector<std::string> extra = {}, bool with_key = true) {
    testing::EnvMap env = testing::home_environment(home_.path());
    env["KELVANE_API_BASE_URL"] = svc_.base_url();
    // Leaving the key out is the only difference between the two kinds of run, so a failure
    // without it comes from the missing key.
    if (with_key) env["KELVANE_API_KEY"] = "k1";
    env["TMPDIR"] = tmp().string();
    std::vector<std::string> args{"smoke"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_kelvane(args, env);
  }

  /// The model writes `content` into status.txt, then answers.
  void script_write(std::string_view content) {
    // The replies are used in order: first the tool call that writes the file, then the closing
    // answer. Resetting first lets a test call this again for a second run.
    svc_.reset("POST", kSmokeChat);
    svc_.on("POST", std::string(kSmokeChat))
        .reply(hosted::calls("c1", "write_file",
                             nlohmann::json{{"path", "status.txt"}, {"content", content}}.dump()))
        .reply(hosted::answer("Done."));
  }

  // Lists whatever lies directly in tmp(), not only workspaces, so an empty result means that
  // nothing at all was left behind.
  std::vector<std::filesystem::path> workspaces() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(tmp())) found.push_back(entry.path());
    return found;
  }

  testing::TempDir home_;
  testing::StandIn svc_;
};

TEST_F(SmokeCommandTest, APassingRunRemovesItsWorkspaceUnlessAskedToKeepIt) {
  script_write("after\n");
  BinaryResult r = smoke();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("Smoke verification passed.\n")) << r.out;
  EXPECT_TRUE(workspaces().empty());
  // The model got the fixed prompt, with a backslash and an n in it.
  const auto request = svc_.requests_to("POST", kSmokeChat).at(0).json();
  EXPECT_EQ(request["messages"].back()["content"], std::string(kSmokePrompt));
  // The prompt holds a backslash followed by an n, two characters, and no line break at that
  // place.
  EXPECT_NE(std::string(kSmokePrompt).find("`after\\n`"), std::string::npos);
  // Any edit that changes the prompt's length has to be repeated here.
  EXPECT_EQ(kSmokePrompt.size(), 152u);

  script_write("after\n");
  r = smoke({"--keep"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto kept = workspaces();
  // The first run removed its own workspace, so this one belongs to the run with --keep.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].filename().string().starts_with("kelvane-smoke-"));
  // "kelvane-smoke-" has 14 characters, and 32 more follow it.
  EXPECT_EQ(kept[0].filename().string().size(), 14u + 32u);
  EXPECT_TRUE(r.out.ends_with("Smoke verification passed.\nKept smoke workspace: " + kept[0].string() + "\n"))
      << r.out;
  EXPECT_EQ(testing::read_text(kept[0] / "status.txt"), "after\n");
}

TEST_F(SmokeCommandTest, WrongContentFailsTheVerificationAndKeepsTheWorkspace) {
  struct Case {
    std::optional<std::string> written;  // none: the model does nothing
    std::string shown;
  };
  // The file must match exactly: "after" lacks the newline and "after\r\n" has a carriage return
  // too many. If the model writes nothing, the file still holds its starting text "before\n".
  const Case cases[] = {
      {"after", R"("after")"},
      {"after\r\n", R"("after\r\n")"},
      {std::nullopt, R"("before\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // A failed run keeps its workspace, so the previous row's must go for the count of one to
    // hold. The directory is made again because TMPDIR points at it.
    std::filesystem::remove_all(tmp());
    std::filesystem::create_directories(tmp());
    if (c.written) {
      script_write(*c.written);
    } else {
      svc_.reset("POST", kSmokeChat);
      svc_.on("POST", std::string(kSmokeChat)).reply(hosted::answer("Nothing to do."));
    }
    const BinaryResult r = smoke();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("smoke verification failed: status.txt contained " + c.shown), std::string::npos)
        << r.err;
    ASSERT_EQ(workspaces().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(workspaces()[0] / "status.txt"));
  }
}

TEST_F(SmokeCommandTest, AFailedResolutionCreatesNothing) {
  const BinaryResult r = smoke({}, /*with_key=*/false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err, "");
  EXPECT_TRUE(workspaces().empty());
  // The run stops before any chat request, not merely before writing.
  EXPECT_EQ(svc_.count("POST", kSmokeChat), 0u);
}

TEST(SmokeQuotingTest, ControlCharactersAreEscapedInTheMessage) {
  EXPECT_EQ(quoted_for_error("a\"b\\c\td\x01"), R"("a\"b\\c\td\u{1}")");
}

}  // namespace
}  // namespace kelvane::app
