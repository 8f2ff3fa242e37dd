// End-to-end: text stored from outside the program (memory, suggestions,
// skills, indexed session events, names echoed in errors) reaches a
// terminal without its control characters, and a pipe byte for byte.
#include <gtest/gtest.h>

#include <regex>

#include "config/runtime_config.hpp"
#include "state/memory_store.hpp"
#include "state/session_index.hpp"
#include "state/suggestion_store.hpp"
#include "support/kelvane_home.hpp"
#include "support/stand_in.hpp"

namespace kelvane::app {
namespace {

using testing::KelvaneHome;
using testing::write_file;

// A clipboard write (OSC 52, ended by BEL), a screen clear, and CSI as a
// single C1 character; a tab stays.
const std::string kHostile =
    "\x1b]52;c;ZXZpbA==\x07 \x1b[2J \xc2\x9b"
    "1m\tend";

// What a terminal must be shown instead of `raw`: each control character
// above as U+FFFD.
std::string as_shown_on_terminal(std::string raw) {
  // The C1 character is two bytes in UTF-8 but becomes a single mark, as the one-byte characters
  // do. kHostile therefore gains four marks: two for ESC, one for BEL and one for C1.
  for (const std::string_view control : {"\x1b", "\x07", "\xc2\x9b"}) {
    // The search goes on from the place just replaced. It comes to an end because the bytes put in
    // contain none of the three sequences.
    for (std::size_t at = raw.find(control); at != std::string::npos; at = raw.find(control, at)) {
      raw.replace(at, control.size(), "\xef\xbf\xbd");
    }
  }
  return raw;
}

// Runs each command twice, into a pipe and on a terminal, and uses the piped output as the
// reference: the terminal must show the same text with just the control characters replaced.
TEST(TerminalOutput, OutsideTextLosesItsControlCharactersOnlyOnATerminal) {
  KelvaneHome home;
  std::string skill_suggestion;
  {
    // Stores the hostile text through the state library, as a memory, in two suggestions and in an
    // indexed event, and closes the state before the program runs.
    const state::LocalState state = home.state();
    (void)state.memory().add_memory("memory", "note " + kHostile, config::kDefaultMemoryAgentCharLimit);
    (void)state.suggestions().suggest_memory("user", "suggested " + kHostile, std::nullopt);
    (void)state.suggestions().suggest_skill("deploy", "title " + kHostile, "Run make deploy.", std::nullopt);
    const time::Timestamp at = state::parse_datetime("2025-03-01T09:00:00Z");
    const state::SessionIndexInfo session{.id = "s1",
                                          .created_at = at,
                                          .updated_at = at,
                                          .cwd = "/work/shop",
                                          .model = "m1",
                                          .title = "Shop",
                                          .event_count = 1};
    // The word "deploy" comes before the hostile text so that the search below finds this event.
    state.session_index().index_event(
        session, {.at = at, .kind = "user", .content = "deploy " + kHostile, .raw_json = "{}"});
  }
  // Written straight to disk, past `skills new`, with the hostile text in both the heading and the
  // description, so that `list` and `show` each have some to print.
  write_file(home.skills_dir() / "release", "SKILL.md",
             "# Release " + kHostile + "\n\nShip it " + kHostile + "\n");

  const std::vector<std::vector<std::string>> commands = {
      {"memory", "list"}, {"memory", "pending"},         {"memory", "search", "deploy"},
      {"skills", "list"}, {"skills", "show", "release"}, {"skills", "pending"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const testing::BinaryResult piped = home.kelvane(args);
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    // Proves that the raw sequence is really in the piped output. Without this, the comparison
    // below would also pass if the program had dropped the text in both runs.
    EXPECT_NE(piped.out.find("\x1b]52;c;"), std::string::npos) << piped.out;
    const testing::BinaryResult shown = home.kelvane_on_terminal(args);
    EXPECT_EQ(shown.exit_code, 0);
    // No masking of times is needed, as both runs list the same stored entries.
    EXPECT_EQ(shown.out, as_shown_on_terminal(piped.out));
  }
}

// The three commands fail because of the name they are given, and the message repeats that name:
// an unknown suggestion id, an unsupported target and an unknown skill suggestion.
TEST(TerminalOutput, ErrorsEchoingNamesFromOutsideLoseTheirControlCharactersOnATerminal) {
  KelvaneHome home;
  const std::vector<std::vector<std::string>> commands = {
      {"memory", "apply", "ms_" + kHostile},
      {"memory", "remember", kHostile, "text"},
      {"skills", "reject", kHostile},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[1]);
    const testing::BinaryResult piped = home.kelvane(args);
    EXPECT_EQ(piped.exit_code, 1);
    EXPECT_NE(piped.err.find("\x1b]52;c;"), std::string::npos) << piped.err;
    const testing::BinaryResult shown = home.kelvane_on_terminal(args);
    EXPECT_EQ(shown.exit_code, 1);
    // The piped run has its message on standard error, while the terminal run returns it in `out`,
    // so the two different fields are compared.
    EXPECT_EQ(shown.out, as_shown_on_terminal(piped.err));
  }
}

// Here the text comes from a command the program runs and not from stored state.
TEST(TerminalOutput, VerificationOutputLosesItsControlCharactersOnATerminal) {
  KelvaneHome home;
  const std::filesystem::path repo = home.path() / "shop";
  write_file(repo, "Makefile", "test:\n\ttrue\n");
  // The doubled backslashes leave the escapes for printf to decode: octal 033 is ESC and 007 is
  // BEL. The argument itself holds printable characters, so the control bytes first appear in the
  // command's output.
  const std::vector<std::string> args = {"verify", "--command",
                                         "printf '\\033]52;c;ZXZpbA==\\007 \\033[2J done\\n'"};
  const testing::BinaryResult piped = home.kelvane(args, repo);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_NE(piped.out.find("\x1b]52;c;"), std::string::npos) << piped.out;
  const testing::BinaryResult shown = home.kelvane_on_terminal(args, repo);
  EXPECT_EQ(shown.exit_code, 0);
  // The run's duration differs between the two runs.
  const std::regex duration(R"(\(\d+ ms\))");
  // Replaces the duration with the same word on both sides, so the rest of the output still has to
  // match exactly.
  EXPECT_EQ(std::regex_replace(shown.out, duration, "(T)"),
            std::regex_replace(as_shown_on_terminal(piped.out), duration, "(T)"));
}

TEST(TerminalOutput, ModelNamesFromTheServiceLoseTheirControlCharactersOnATerminal) {
  testing::StandIn svc;
  svc.on("GET", "/v1/models")
      .json(200, nlohmann::json{{"data",
                                 {{{"id", "coder"},
                                   {"display_name", "Coder " + kHostile},
                                   {"supports_chat", true},
                                   {"supports_tools", true},
                                   {"available_nodes", 2}}}}});
  KelvaneHome home;
  testing::EnvMap env = testing::home_environment(home.path());
  env["KELVANE_API_BASE_URL"] = svc.base_url();
  const std::vector<std::string> args = {"models", "--api-key", "k"};
  const testing::BinaryResult piped = testing::run_kelvane(args, env);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  // Looks for the raw sequence right after the name, so that the reference is known to hold it.
  EXPECT_NE(piped.out.find("Coder \x1b]52;c;"), std::string::npos) << piped.out;
  const testing::BinaryResult shown = testing::run_binary_on_terminal(KELVANE_BINARY, args, env);
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.out, as_shown_on_terminal(piped.out));
}

}  // namespace
}  // namespace kelvane::app
