/*
 * Checks how a composer line becomes a slash command, and that the command table, the help text
 * and the skill lookup agree with that parsing. Most cases are rows of a line and its expected
 * result, compared as whole values, where no value means ordinary text and Invalid means a command
 * with a usage error. The table cases feed each listed name back through the parser, so completion
 * cannot offer a word that parsing rejects as unknown. The last case uses a temporary skills
 * directory to decide which slash words name a skill.
 */
#include "tui/commands/slash_command.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvane::tui {
namespace slash {

// Readable failures: the variant's index and its texts.
void PrintTo(const SlashCommand& command, std::ostream* os) {
  *os << "variant " << command.index();
  // GoogleTest finds PrintTo through the namespaces of its argument's type, so it has to stay in
  // slash beside the command types. Each field is printed only if the current alternative has it;
  // a new command that reuses one of these field names needs no change here.
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (requires { c.message; }) *os << " message=" << c.message;
        if constexpr (requires { c.id; }) *os << " id=" << c.id;
        if constexpr (requires { c.prompt; }) *os << " prompt=" << c.prompt;
        if constexpr (requires { c.content; }) *os << " content=" << c.content;
        // Only target is tested, yet text is printed too, so a command type with a target but no
        // text would not compile here.
        if constexpr (requires { c.target; }) *os << " target=" << c.target << " text=" << c.text;
        if constexpr (requires { c.substring; }) *os << " substring=" << c.substring;
        if constexpr (requires { c.query; }) *os << " query=" << c.query;
        if constexpr (requires { c.task; }) *os << " task=" << c.task;
        if constexpr (requires { c.workstream_id; }) *os << " workstream_id=" << c.workstream_id;
        // Selected by type because merge_id is optional and cannot be streamed directly; an undo
        // without an id prints "(none)".
        if constexpr (std::is_same_v<C, Undo>) *os << " merge_id=" << c.merge_id.value_or("(none)");
        // Several commands carry a mode of different enum types. Scoped enums have no stream
        // output, so the number is printed and has to be read together with the variant index.
        if constexpr (requires { c.mode; }) *os << " mode=" << static_cast<int>(c.mode);
      },
      command);
}

}  // namespace slash

namespace {

using config::BusyInputMode;
using config::InteractionMode;
using config::ReasoningMode;
using config::SafetyMode;

// An empty want means the line is not a command at all. A faulty command is expected as an Invalid
// value instead, with its full message.
struct ParseCase {
  std::string line;
  std::optional<SlashCommand> want;
};

// Uses EXPECT rather than ASSERT, so one wrong line does not hide the rest, and the trace names
// the line that failed. Equality covers both the kind of command and its fields.
void expect_parses(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_composer_command(c.line), c.want);
  }
}

// Returns the variant rather than slash::Invalid, so the result fits directly into the optional of
// a ParseCase row.
SlashCommand invalid(std::string message) { return slash::Invalid{std::move(message)}; }

// The first word has to begin with a slash. Blank lines, a slash word later in the line and a
// slash behind a backslash all stay ordinary text.
TEST(SlashCommandParse, LinesThatAreNotCommands) {
  expect_parses({
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"hello", std::nullopt},
      {"hello /help", std::nullopt},  // a later command word does not make a command
      {"\\/help", std::nullopt},
  });
}

// The first word alone decides, after leading blanks are skipped, so "/review now" is the same as
// "/review". Extra words are dropped without an error.
TEST(SlashCommandParse, CommandsWithoutArgumentsIgnoreFurtherWords) {
  expect_parses({
      {"/help", slash::Help{}},
      {"/h", slash::Help{}},
      {"/help me please", slash::Help{}},
      {"  /help  ", slash::Help{}},
      {"/clear", slash::Clear{}},
      {"/quit", slash::Quit{}},
      {"/model", slash::Model{}},
      {"/session", slash::Session{}},
      {"/plan", slash::Interaction{InteractionMode::Plan}},
      {"/apply", slash::Interaction{InteractionMode::Apply}},
      {"/review now", slash::Interaction{InteractionMode::Review}},
      {"/memory", slash::Memory{}},
      {"/skills", slash::Skills{}},
      {"/learn", slash::Learn{}},
      {"/verify", slash::Verify{}},
      {"/audit", slash::Audit{}},
      {"/agents", slash::Agents{}},
      {"/map", slash::Map{}},
      {"/debug", slash::Debug{}},
      {"/trust", slash::Trust{}},
  });
}

// There is no case folding and no prefix matching: "/hel" and "/helpme" both fail. The message
// quotes just the first word, so "/queue-clear x" is reported without its x. The last row is a
// known command, there to show that the two bytes of a no-break space split "/skill" from its
// argument.
TEST(SlashCommandParse, UnknownWordsAreMatchedExactlyAndNamedAsTyped) {
  expect_parses({
      {"/", invalid("Unknown slash command `/`. Try `/help`.")},
      {"/HELP", invalid("Unknown slash command `/HELP`. Try `/help`.")},
      {"/Help", invalid("Unknown slash command `/Help`. Try `/help`.")},
      {"/helpme", invalid("Unknown slash command `/helpme`. Try `/help`.")},
      {"/hel", invalid("Unknown slash command `/hel`. Try `/help`.")},
      {"//review", invalid("Unknown slash command `//review`. Try `/help`.")},
      {"/queue-clear x", invalid("Unknown slash command `/queue-clear`. Try `/help`.")},
      {"/skill\xC2\xA0x", slash::SkillShow{"x"}},  // no-break space separates words
  });
}

// A missing value and an unsupported one give different messages, and the second quotes the word
// as typed. Values are matched exactly, so "Guarded" and "rlm-auto" are refused, while words after
// a valid value are ignored.
TEST(SlashCommandParse, ModeCommands) {
  expect_parses({
      {"/safety autonomous", slash::Safety{SafetyMode::Autonomous}},
      {"/safety guarded extra words", slash::Safety{SafetyMode::Guarded}},
      {"/safety", invalid("Missing safety mode argument: use `/safety autonomous` or `/safety guarded`.")},
      {"/safety Guarded", invalid("Unsupported safety mode `Guarded`. Expected `autonomous` or `guarded`.")},
      {"/reasoning standard", slash::Reasoning{ReasoningMode::Standard}},
      {"/reasoning rlm_auto", slash::Reasoning{ReasoningMode::RlmAuto}},
      {"/reasoning rlm_force", slash::Reasoning{ReasoningMode::RlmForce}},
      {"/reasoning",
       invalid("Missing reasoning mode argument: use `/reasoning standard`, `/reasoning rlm_auto`, or "
               "`/reasoning rlm_force`.")},
      {"/reasoning rlm-auto",
       invalid("Unsupported reasoning mode `rlm-auto`. Expected `standard`, `rlm_auto`, or `rlm_force`.")},
      {"/busy queue", slash::Busy{BusyInputMode::Queue}},
      {"/busy interrupt", slash::Busy{BusyInputMode::Interrupt}},
      {"/busy", invalid("Missing busy input mode: use `/busy queue` or `/busy interrupt`.")},
      {"/busy wait", invalid("Unsupported busy input mode `wait`. Expected `queue` or `interrupt`.")},
  });
}

// "/queue" insists on "clear", because discarding prompts should not follow from a bare word.
// "/pr" alone means the same as "/pr package", and any other word after it is an error.
TEST(SlashCommandParse, QueueAndPr) {
  expect_parses({
      {"/queue clear", slash::QueueClear{}},
      {"/queue clear all", slash::QueueClear{}},
      {"/queue", invalid("Missing queue command: use `/queue clear`.")},
      {"/queue list", invalid("Unsupported queue command `list`. Expected `/queue clear`.")},
      {"/pr", slash::Pr{}},
      {"/pr package", slash::Pr{}},
      {"/pr package now", slash::Pr{}},
      {"/pr open", invalid("Unknown /pr command `open`. Try `/pr package`.")},
  });
}

// Runs of spaces, tabs and newlines all shrink to one space, so line breaks in the text are lost.
// "/remember" takes a target only if the next word is exactly "user" or "memory": "memorize this"
// and "User x" are kept whole as text for memory. Once a target is taken, text must follow it.
// "/agentic" alone is accepted, unlike the other commands here.
TEST(SlashCommandParse, RestArgumentsJoinWordsWithSingleSpaces) {
  expect_parses({
      {"/remember use  tabs", slash::Remember{"memory", "use tabs"}},
      {"/remember user prefers\n\nterse replies", slash::Remember{"user", "prefers terse replies"}},
      {"/remember memory build with ninja", slash::Remember{"memory", "build with ninja"}},
      {"/remember memorize this", slash::Remember{"memory", "memorize this"}},
      {"/remember User x", slash::Remember{"memory", "User x"}},
      {"/remember", invalid("Missing memory text: use `/remember <text>` or `/remember user <text>`.")},
      {"/remember user", invalid("Missing memory text after target.")},
      {"/remember memory   ", invalid("Missing memory text after target.")},
      {"/forget old\tpath", slash::Forget{"old path"}},
      {"/forget", invalid("Missing forget substring: use `/forget <substring>`.")},
      {"/search  retry   logic ", slash::Search{"retry logic"}},
      {"/search", invalid("Missing search query: use `/search <query>`.")},
      {"/agentic split\nthe parser", slash::Agentic{"split the parser"}},
      {"/agentic", slash::Agentic{""}},
  });
}

// One id is read and later words are ignored. "/merge" needs its id, while "/undo" without one
// yields an empty optional rather than an error.
TEST(SlashCommandParse, WorkstreamIds) {
  expect_parses({
      {"/merge ws-1", slash::Merge{"ws-1"}},
      {"/merge ws-1 ws-2", slash::Merge{"ws-1"}},
      {"/merge", invalid("Missing workstream id: use `/merge <id>`.")},
      {"/undo", slash::Undo{std::nullopt}},
      {"/undo m-7", slash::Undo{"m-7"}},
      {"/undo m-7 m-8", slash::Undo{"m-7"}},
  });
}

// "new", "install" and "save-last" are checked before the word is taken as a skill id, so skills
// with those ids cannot be shown or invoked this way. For any other id, a single word shows the
// skill and further words become its prompt. Content for "new" is joined too, so its heading and
// body end up on one line.
TEST(SlashCommandParse, SkillForms) {
  expect_parses({
      {"/skill", invalid("Missing skill id: use `/skill <id>` or `/skill new <id> <content>`.")},
      {"/skill rust-verifier", slash::SkillShow{"rust-verifier"}},
      {"/skill rust-verifier check  this crate", slash::SkillInvoke{"rust-verifier", "check this crate"}},
      {"/skill new deploy # Deploy\nrun make deploy", slash::SkillNew{"deploy", "# Deploy run make deploy"}},
      {"/skill new", invalid("Missing skill id: use `/skill new <id> <content>`.")},
      {"/skill new deploy", invalid("Missing skill content: use `/skill new <id> <content>`.")},
      {"/skill install review", slash::SkillInstall{"review"}},
      {"/skill install", invalid("Missing curated skill id: use `/skill install <id>`.")},
      {"/skill save-last triage", slash::SkillSaveLast{"triage"}},
      {"/skill save-last", invalid("Missing skill id: use `/skill save-last <id>`.")},
      {"/skill New x y", slash::SkillInvoke{"New", "x y"}},  // subcommand words are exact too
  });
}

TEST(SlashCommandTable, TwentyNineRowsOnlyHelpHasAnAlias) {
  std::set<std::string_view> words;
  for (const auto& spec : kSlashCommands) {
    EXPECT_TRUE(spec.name.starts_with('/')) << spec.name;
    // insert reports false for a name already present, so a duplicate row fails here with its
    // name.
    EXPECT_TRUE(words.insert(spec.name).second) << spec.name;
    // Every word completion offers is one the parser knows.
    const auto parsed = parse_composer_command(std::string(spec.name) + " x");
    // The optional is dereferenced below, so a name that does not parse has to stop the test.
    ASSERT_TRUE(parsed.has_value()) << spec.name;
    // The added "x" may well be a bad argument, and that is allowed: "/safety x" is an unsupported
    // mode and "/pr x" gives "Unknown /pr command". Only a message that starts with "Unknown slash
    // command" means the parser lacks the word.
    EXPECT_FALSE(std::holds_alternative<slash::Invalid>(*parsed) &&
                 std::get<slash::Invalid>(*parsed).message.starts_with("Unknown slash command"))
        << spec.name;
    if (spec.name != "/help") {
      EXPECT_TRUE(spec.aliases.empty()) << spec.name;
    }
  }
  EXPECT_EQ(words.size(), 29u);
  ASSERT_EQ(kSlashCommands[0].aliases.size(), 1u);
  EXPECT_EQ(kSlashCommands[0].aliases[0], "/h");
  // Compares addresses, so the lookup has to return the table's own row and not a copy. It also
  // fixes the places of "/help" and "/busy": a row inserted before either means updating the index
  // here.
  EXPECT_EQ(find_slash_command("/h"), &kSlashCommands[0]);
  EXPECT_EQ(find_slash_command("/busy"), &kSlashCommands[11]);
  EXPECT_EQ(find_slash_command("/Busy"), nullptr);
  EXPECT_EQ(find_slash_command("/bus"), nullptr);
}

// "/queue" has kind None although it takes the word "clear", so it offers no argument choices. The
// other rows pin the values, their descriptions and their order.
TEST(SlashCommandTable, ArgumentKindsAndTheirValues) {
  struct Case {
    std::string_view command;
    SlashArgumentKind kind;
    std::vector<std::pair<std::string_view, std::string_view>> values;
  } cases[] = {
      {"/safety",
       SlashArgumentKind::Safety,
       {{"autonomous", "approve automatically"}, {"guarded", "ask before sensitive tools"}}},
      {"/reasoning",
       SlashArgumentKind::Reasoning,
       {{"standard", "no recursive reasoning"},
        {"rlm_auto", "escalate when justified"},
        {"rlm_force", "always use recursive reasoning"}}},
      {"/busy",
       SlashArgumentKind::BusyInput,
       {{"queue", "queue prompts while a turn is running"},
        {"interrupt", "request cancel and run the new prompt next"}}},
      {"/queue", SlashArgumentKind::None, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto* spec = find_slash_command(c.command);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->argument, c.kind);
    std::vector<std::pair<std::string_view, std::string_view>> got;
    // Copied into pairs so one comparison reports the whole list, including missing, extra or
    // reordered choices.
    for (const auto& choice : slash_argument_choices(spec->argument))
      got.emplace_back(choice.value, choice.description);
    EXPECT_EQ(got, c.values);
  }
}

TEST(SlashCommandReference, TwentyTwoLinesPaddedToSeventeen) {
  // The heading and 21 commands make 22 lines, fewer than the table's 29 rows, so a new command
  // does not have to appear here. Descriptions start after 17 characters: "/help" gets 12 spaces
  // and "/queue clear" gets 5. There is no newline at the end.
  const std::string want =
      "Commands:\n"
      "/help            show this help\n"
      "/clear           clear composer text\n"
      "/quit            quit kelvane\n"
      "/model           open model picker\n"
      "/session         open session picker\n"
      "/safety          set safety mode (`autonomous|guarded`)\n"
      "/reasoning       set reasoning mode (`standard|rlm_auto|rlm_force`)\n"
      "/plan            switch to read-only planning mode\n"
      "/apply           switch to normal editing mode\n"
      "/review          switch to read-only review mode\n"
      "/busy            set busy mode (`queue|interrupt`)\n"
      "/memory          show saved memory and pending suggestions\n"
      "/remember        save memory (`/remember [user|memory] <text>`)\n"
      "/forget          delete memory containing text\n"
      "/search          search prior sessions\n"
      "/skills          list saved skills\n"
      "/skill           show/create/invoke skills\n"
      "/learn           refresh repo workflow profile\n"
      "/verify          run detected verification commands\n"
      "/audit           summarize this session's audit trail\n"
      "/queue clear     discard queued prompts";
  EXPECT_EQ(command_reference_text(), want);
}

TEST(SlashCommandSkillTest, OnlyASlashWordNamingALoadableSkill) {
  testing::TempDir home;
  const auto skills_dir = home.path() / "skills";
  // The skill shares its name with the built-in "/search", which lets the cases show that the
  // lookup depends on the skills directory and not on whether the word is a known command.
  testing::write_text(skills_dir / "search" / "SKILL.md", "# Search\nLook things up.\n");
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {"/search", true},  // a usage error of a known command still goes to the skill
      {"/search for things", true},
      {"//search twice", true},  // every leading slash is stripped
      {"/Search", true},         // ids are sanitized to lower case when loaded
      {"search", false},
      {"/", false},
      {"//", false},
      {"", false},
      {"/nosuch", false},
      {"/../search", true},  // sanitized to "search": never a path out of the directory
  };
  // Only the first word names the skill, so "/search for things" still matches. It must start with
  // a slash, and something must remain once the slashes are stripped, which rules out "/" and
  // "//".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_dynamic_skill_invocation(skills_dir, c.line), c.want);
  }
  // A skills directory that does not exist means no skill matches; it is not an error.
  EXPECT_FALSE(is_dynamic_skill_invocation(home.path() / "missing", "/search"));
}

}  // namespace
}  // namespace kelvane::tui
