// End-to-end: `kelvane memory` in a temporary home.
#include "app/commands/store/memory_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "state/session_index.hpp"
#include "state/suggestion_store.hpp"
#include "support/kelvane_home.hpp"

namespace kelvane::app {
namespace {

using testing::KelvaneHome;
using testing::mask_times;
using testing::write_file;

// One command line and what it must yield. The steps of a list share one home, so a step's
// expectations depend on what the steps before it stored or removed.
struct Step {
  std::vector<std::string> args;
  // Also decides how standard error is judged: 0 demands that it is empty, and another value
  // demands that it contains `err`.
  int status;
  /// Exact standard output with list times masked; a regex when `pattern`.
  std::string out;
  /// Text the error report must contain (status 1 only).
  std::string err = {};
  // Needed where the output holds a generated id such as mem_1f. The text is then matched as it
  // was printed, with no masking of times, and literal dots in `out` have to be escaped.
  bool pattern = false;
};

// Runs the steps in order against the one home. The checks are EXPECT, so a step that fails is
// reported and the later ones still run.
void run_steps(const KelvaneHome& home, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    // The joined arguments name the step in a failure message; without them a failure would point
    // at this shared loop and not at the command that caused it.
    std::string label;
    for (const auto& a : step.args) label += a + " ";
    SCOPED_TRACE(label);
    const testing::BinaryResult r = home.kelvane(step.args);
    EXPECT_EQ(r.exit_code, step.status) << r.err;
    if (step.pattern) {
      // regex_match has to cover the whole output, so the pattern must include the final line feed
      // and extra lines make it fail.
      EXPECT_TRUE(std::regex_match(r.out, std::regex(step.out))) << r.out;
    } else {
      EXPECT_EQ(mask_times(r.out), step.out);
    }
    if (step.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      // An empty `err` is found at position 0 of any text, so a failing step has to name part of
      // its message for this check to mean something.
      EXPECT_NE(r.err.find(step.err), std::string::npos) << r.err;
    }
  }
}

// Follows two targets through one home. "agent" is stored, listed and forgotten as "memory", and a
// refused step must leave nothing behind: the list in the middle shows just the two entries that
// were accepted. Forgetting matches without regard to case, since "MAKE" removes "the repo builds
// with make", and a search that matches nothing succeeds with a count of 0.
TEST(MemoryCommand, RememberListForgetRoundTrip) {
  KelvaneHome home;
  // Sets just the user's limit. "likes tabs" is 10 characters and fits in 20; the agent's text is
  // 25 characters and would be refused if it were measured against this limit.
  home.write_config("memory_user_char_limit = 20\n");
  run_steps(home, {
                      {{"memory"}, 0, "No saved memory yet.\n"},
                      {{"memory", "remember", "user", "likes tabs"},
                       0,
                       "Saved memory mem_[0-9a-f]+ for user\\.\n",
                       "",
                       true},
                      // "agent" is the memory target, with the agent's budget.
                      {{"memory", "remember", "agent", "the repo builds with make"},
                       0,
                       "Saved memory mem_[0-9a-f]+ for memory\\.\n",
                       "",
                       true},
                      // The user budget comes from the configuration file.
                      {{"memory", "remember", "user", "prefers long explanations"},
                       1,
                       "",
                       "memory target 'user' would exceed its 20 character limit"},
                      {{"memory", "remember", "team", "x"},
                       1,
                       "",
                       "unsupported memory target 'team', expected 'user' or 'memory'"},
                      {{"memory", "remember", "user", "   "}, 1, "", "memory content cannot be empty"},
                      {{"memory", "list"}, 0, "T  memory  the repo builds with make\nT  user  likes tabs\n"},
                      {{"memory", "forget", "memory", "nothing like it"}, 0, "Removed 0 memory entries.\n"},
                      {{"memory", "forget", "agent", "MAKE"}, 0, "Removed 1 memory entry.\n"},
                      {{"memory", "forget", "nobody", "x"}, 1, "", "unsupported memory target 'nobody'"},
                      {{"memory"}, 0, "T  user  likes tabs\n"},
                  });
}

// `remember " user"` picked the agent's budget: the budget was chosen from
// the target as written, before the state layer trimmed it to "user".
TEST(MemoryCommand, RememberTakesTheBudgetOfTheTargetItStoresUnder) {
  // The targets carry spaces or a tab on either side, and the messages must still name the trimmed
  // target.
  KelvaneHome home;
  // The two limits lie on either side of the 25 characters of "prefers long explanations": it fits
  // in 30 but not in 20, so picking the wrong budget would turn the expected refusal into a save.
  home.write_config("memory_user_char_limit = 20\nmemory_agent_char_limit = 30\n");
  // The agent's first text is 26 characters, over the user's 20 and within 30. The second is 14
  // and would fit alone, but with the first it passes 30, so the refusal shows that entries
  // already stored count towards the limit, whether they were saved as " agent " or "memory".
  run_steps(home, {
                      {{"memory", "remember", " user", "prefers long explanations"},
                       1,
                       "",
                       "memory target 'user' would exceed its 20 character limit"},
                      {{"memory", "remember", "user\t", "prefers long explanations"},
                       1,
                       "",
                       "memory target 'user' would exceed its 20 character limit"},
                      {{"memory", "remember", " agent ", "builds with make and ninja"},
                       0,
                       "Saved memory mem_[0-9a-f]+ for memory\\.\n",
                       "",
                       true},
                      {{"memory", "remember", "memory", "and runs ctest"},
                       1,
                       "",
                       "memory target 'memory' would exceed its 30 character limit"},
                      {{"memory"}, 0, "T  memory  builds with make and ninja\n"},
                  });
}

// Fills the index through the state library, then searches it through the program. One event
// checks the exact line, and a block of 60 checks how many lines are printed.
TEST(MemoryCommand, SearchPrintsOneLinePerHitAndCapsAtFifty) {
  KelvaneHome home;
  {
    // The inner scope closes this handle on the state before the program opens the same home.
    const state::LocalState state = home.state();
    state::SessionIndexInfo session;
    session.id = "s1";
    session.created_at = state::parse_datetime("2025-03-01T09:00:00Z");
    session.updated_at = session.created_at;
    session.cwd = "/work/shop";
    session.model = "m1";
    // Adds one event to the session s1, `second` seconds after its start. It captures by
    // reference, so it may only be called while `state` and `session` are alive.
    const auto add = [&](const std::string& content, int second) {
      state::IndexedEvent e;
      e.at = session.created_at + std::chrono::seconds(second);
      e.kind = "user";
      e.content = content;
      e.raw_json = R"({"kind":"user_message"})";
      state.session_index().index_event(session, e);
    };
    // The line feed inside the text must come out as a space, or this hit would take two lines.
    // Second 5 gives the 09:00:05 in the expected line.
    add("how do we deploy\nthe shop?", 5);
    // 60 matches are more than the cap of 50, so a limit that was not cut down would show up in
    // the count.
    for (int i = 0; i < 60; ++i) add("widget note " + std::to_string(i), 100 + i);
  }
  run_steps(home, {
                      {{"memory", "search", "nowhere"}, 0, "No session matches.\n"},
                  });
  const testing::BinaryResult first = home.kelvane({"memory", "search", "deploy"});
  EXPECT_EQ(first.out, "2025-03-01 09:00:05  s1  user  how do we deploy the shop?\n");
  // Asking for 100 is not an error: the number is lowered to the cap and the command still exits
  // with 0.
  const testing::BinaryResult many = home.kelvane({"memory", "search", "widget", "--limit", "100"});
  EXPECT_EQ(many.exit_code, 0);
  // Counting line feeds counts hits, because a hit takes exactly one line.
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 50);
  // Without --limit the search stops at 10 of the 60 matches.
  const testing::BinaryResult few = home.kelvane({"memory", "search", "widget"});
  EXPECT_EQ(std::count(few.out.begin(), few.out.end(), '\n'), 10);
}

// Stores one suggestion for each target, applies one and rejects the other, then checks that both
// have left the pending list and that just the applied one became a memory.
TEST(MemoryCommand, SuggestionsAreListedAppliedAndRejected) {
  KelvaneHome home;
  std::string applied_id;
  std::string rejected_id;
  {
    const state::LocalState state = home.state();
    // The ids are generated when the suggestions are stored, so they are kept here to build the
    // later commands and expected texts.
    applied_id =
        state.suggestions().suggest_memory("memory", "tests live in t/", std::string("seen twice")).id;
    rejected_id = state.suggestions().suggest_memory("user", "dislikes tests", std::nullopt).id;
  }
  const testing::BinaryResult pending = home.kelvane({"memory", "pending"});
  // The reason "seen twice" stored with the first suggestion is not part of the listing.
  EXPECT_EQ(mask_times(pending.out), "T  " + applied_id + "  memory  tests live in t/\nT  " + rejected_id +
                                         "  user  dislikes tests\n");

  const testing::BinaryResult applied = home.kelvane({"memory", "apply", applied_id});
  EXPECT_EQ(applied.exit_code, 0);
  // The memory id is new and has to be matched by pattern. The suggestion id goes into the regex
  // unescaped, which relies on it holding no special characters.
  EXPECT_TRUE(std::regex_match(
      applied.out, std::regex("Applied suggestion " + applied_id + " as memory mem_[0-9a-f]+\\.\n")))
      << applied.out;
  const testing::BinaryResult rejected = home.kelvane({"memory", "reject", rejected_id});
  EXPECT_EQ(rejected.out, "Rejected memory suggestion " + rejected_id + ".\n");

  run_steps(home, {
                      {{"memory", "pending"}, 0, "No pending memory suggestions.\n"},
                      {{"memory", "list"}, 0, "T  memory  tests live in t/\n"},
                      {{"memory", "apply", "ms_missing"}, 1, "", "memory suggestion 'ms_missing' not found"},
                      {{"memory", "reject", "ms_missing"}, 1, "", "memory suggestion 'ms_missing' not found"},
                  });
}

// Calls the formatter directly, without a home: 1 takes the singular, while 0 and 2 take the
// plural.
TEST(MemoryCommand, ForgetLineAgreesInNumber) {
  EXPECT_EQ(format_forget_result(0), "Removed 0 memory entries.\n");
  EXPECT_EQ(format_forget_result(1), "Removed 1 memory entry.\n");
  EXPECT_EQ(format_forget_result(2), "Removed 2 memory entries.\n");
}

TEST(MemoryCommand, UnreadableStateDatabaseFailsWithItsPath) {
  KelvaneHome home;
  // A directory in the database's place makes the open fail whatever the user's rights are, which
  // a file with its permissions removed would not do for root.
  std::filesystem::create_directories(home.data_dir() / "state.sqlite");
  const testing::BinaryResult r = home.kelvane({"memory"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("open sqlite state at " + (home.data_dir() / "state.sqlite").string()),
            std::string::npos)
      << r.err;
}

// Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does here,
// so a program that simply opened its configuration would hang and not fail.
TEST(MemoryCommand, AConfigFileThatIsAPipeIsRefusedNotWaitedOn) {
  KelvaneHome home;
  // mkfifo does not create missing parent directories.
  std::filesystem::create_directories(home.paths().config_dir);
  const std::string config = home.paths().config_file.string();
  // Has to be ASSERT: with no pipe there would be no configuration file at all, and the step below
  // would no longer test what it is for.
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  run_steps(home, {
                      {{"memory", "remember", "user", "likes tabs"},
                       1,
                       "",
                       "read " + config + "\nCaused by: " + config + " is not a regular file\n"},
                  });
}

}  // namespace
}  // namespace kelvane::app
