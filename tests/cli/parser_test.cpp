/*
 * Checks a command-line parser from single numbers up to whole argument lists and printed help
 * pages. Most parser tests build the same command tree, hand it to parse with arguments and an
 * explicit environment, and look at the result, which holds either matches or an exit with text,
 * status and stream. Matches nest one level per subcommand, so the tests step down to the level
 * they want to read. The help tests render pages straight from a tree, without parsing, and the
 * last test reads from an empty set of matches.
 */
#include "cli/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::cli {
namespace {

TEST(DecimalNumbers, AcceptOnlyPlainDecimalDigits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // 18446744073709551615 is the largest 64-bit value, so the next number up must be refused rather
  // than wrap to 0. A leading plus and leading zeros are accepted, but a minus is refused even for
  // zero.
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"7 ", std::nullopt},
      {" 7", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not a decimal digit here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const NumberParse n = parse_decimal_u64(c.text);
    EXPECT_EQ(n.value, c.value);
    // A reason is given exactly when there is no value, so a caller can rely on having one or the
    // other.
    EXPECT_EQ(n.reason.empty(), c.value.has_value());
  }
}

/// A small tree: `tool [--level L] [--name N (global, env NAME)] (sub [--name N own, default "d"] [-o OUT]
/// <ARG> [REST]) (deep (leaf))`.
CommandSpec sample_tree() {
  CommandSpec root;
  root.name = "tool";
  root.version = "1.2.3";
  OptionSpec name;
  name.id = "name";
  name.env = "NAME";
  // Being global, the option is also accepted below the root: deep and leaf declare no name of
  // their own, yet take --name.
  name.global = true;
  root.options.push_back(name);
  OptionSpec level;
  level.id = "level";
  level.kind = ValueKind::Number;
  level.min = 1;
  level.max = 5;
  root.options.push_back(level);

  CommandSpec sub;
  sub.name = "sub";
  OptionSpec own_name;
  own_name.id = "name";
  // Reuses the id of the root's global option, so two declarations compete for one value under
  // sub.
  own_name.default_text = "d";
  sub.options.push_back(own_name);
  OptionSpec out;
  out.id = "out";
  out.short_name = 'o';
  out.kind = ValueKind::Path;
  sub.options.push_back(out);
  OptionSpec verbose;
  verbose.id = "verbose";
  verbose.short_name = 'v';
  verbose.kind = ValueKind::Flag;
  sub.options.push_back(verbose);
  PositionalSpec arg;
  arg.id = "arg";
  sub.positionals.push_back(arg);
  PositionalSpec rest;
  rest.id = "rest";
  rest.required = false;
  sub.positionals.push_back(rest);
  root.subcommands.push_back(sub);

  CommandSpec deep;
  deep.name = "deep";
  CommandSpec leaf;
  leaf.name = "leaf";
  deep.subcommands.push_back(leaf);
  root.subcommands.push_back(deep);
  return root;
}

// Follows the chosen subcommands down to the last one, or gives back m itself when none was
// chosen. The result is a reference, so m must outlive it.
const Matches& leaf_of(const Matches& m) {
  const Matches* cur = &m;
  while (cur->subcommand() != nullptr) cur = cur->subcommand();
  return *cur;
}

// The source of a value counts first: command line, then variable, then default. Depth only
// decides between equal sources. With "--name top sub a" and NAME=e, the root's "top" beats both
// the variable and sub's default "d", while a second --name after sub would beat "top".
TEST(Parser, GlobalValueSettlesByStandingThenDepth) {
  const CommandSpec tree = sample_tree();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    const char* expected;
  };
  const Case cases[] = {
      {"own default only", {"sub", "a"}, {}, "d"},
      {"variable beats own default", {"sub", "a"}, {{"NAME", "e"}}, "e"},
      {"command line at the top beats deeper default", {"--name", "top", "sub", "a"}, {}, "top"},
      {"command line at the top beats deeper variable",
       {"--name", "top", "sub", "a"},
       {{"NAME", "e"}},
       "top"},
      {"deeper command line wins", {"--name", "top", "sub", "--name", "low", "a"}, {}, "low"},
      {"nested levels", {"--name", "a", "deep", "leaf", "--name", "c"}, {}, "c"},
      {"middle level", {"--name", "a", "deep", "--name", "b", "leaf"}, {}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult r = parse(tree, c.args, environment_from(c.env));
    // The exit text is read only when the assertion fails, which is when there are no matches and
    // an exit is expected instead.
    ASSERT_TRUE(r.matches) << r.exit->text;
    // The settled value must read the same at the root and at the deepest level, whichever level
    // supplied it.
    EXPECT_EQ(r.matches->optional("name"), c.expected);
    EXPECT_EQ(leaf_of(*r.matches).optional("name"), c.expected);
  }
}

TEST(Parser, ShortOptionsSeparatorAndOptionalPositionals) {
  const CommandSpec tree = sample_tree();
  const auto env = environment_from({});
  // After "--", words starting with a dash are plain positionals, so "-a" fills arg and "-b" fills
  // rest, in declaration order. "-oout.txt" carries its value in the same word.
  const ParseResult r = parse(tree, {"sub", "-v", "-oout.txt", "--", "-a", "-b"}, env);
  ASSERT_TRUE(r.matches) << r.exit->text;
  const Matches& sub = *r.matches->subcommand();
  EXPECT_TRUE(sub.flag("verbose"));
  EXPECT_EQ(sub.one("out"), "out.txt");
  EXPECT_EQ(sub.one("arg"), "-a");
  EXPECT_EQ(sub.one("rest"), "-b");

  const ParseResult spaced = parse(tree, {"sub", "-o", "x", "a"}, env);
  ASSERT_TRUE(spaced.matches);
  EXPECT_EQ(spaced.matches->subcommand()->one("out"), "x");
  EXPECT_FALSE(spaced.matches->subcommand()->flag("verbose"));
  EXPECT_FALSE(spaced.matches->subcommand()->contains("rest"));

  // The flag v takes no value and the tree has no x option, so "-vx" ends in a usage error with
  // status 2.
  const ParseResult bundled = parse(tree, {"sub", "-vx", "a"}, env);
  ASSERT_TRUE(bundled.exit);
  EXPECT_EQ(bundled.exit->status, 2);
}

TEST(Parser, NumberRangeIsChecked) {
  const CommandSpec tree = sample_tree();
  const auto env = environment_from({});
  // Both limits are inclusive: with the range 1 to 5, 5 is accepted while 0 and 6 are refused.
  // Parsing also succeeds here without a subcommand.
  EXPECT_EQ(parse(tree, {"--level", "5"}, env).matches->number("level"), 5u);
  const ParseResult low = parse(tree, {"--level", "0"}, env);
  ASSERT_TRUE(low.exit);
  EXPECT_NE(low.exit->text.find("the number is too small (the smallest accepted is 1)"), std::string::npos);
  const ParseResult high = parse(tree, {"--level=6"}, env);
  ASSERT_TRUE(high.exit);
  EXPECT_NE(high.exit->text.find("the number is too large (the largest accepted is 5)"), std::string::npos);
}

TEST(Parser, VersionOnlyWhereOffered) {
  const CommandSpec tree = sample_tree();
  const auto env = environment_from({});
  const ParseResult top = parse(tree, {"-V"}, env);
  ASSERT_TRUE(top.exit);
  EXPECT_EQ(top.exit->text, "tool 1.2.3\n");
  EXPECT_EQ(top.exit->status, 0);
  EXPECT_EQ(top.exit->stream, OutputStream::Stdout);
  // Only the root has a version set, so under deep the same option is an error: status 2 on stderr
  // instead of 0 on stdout.
  const ParseResult below = parse(tree, {"deep", "--version"}, env);
  ASSERT_TRUE(below.exit);
  EXPECT_EQ(below.exit->status, 2);
  EXPECT_EQ(below.exit->stream, OutputStream::Stderr);
}

TEST(Parser, HelpPageLayout) {
  const CommandSpec tree = sample_tree();
  // Sub's own name option takes the place of the global one, so this page has no global section.
  // Level is not global and is absent from both pages.
  EXPECT_EQ(render_help(tree, {"sub"}),
            "Usage: tool sub [OPTIONS] <ARG> [REST]\n"
            "\n"
            "Arguments:\n"
            "  <ARG>\n"
            "  [REST]\n"
            "\n"
            "Options:\n"
            "      --name <NAME>  [default: d]\n"
            "  -o, --out <OUT>\n"
            "  -v, --verbose\n"
            "  -h, --help         Print help\n");
  // Column widths are worked out per section: the text after --help starts further left than the
  // text after the longer --name entry.
  EXPECT_EQ(render_help(tree, {"deep"}),
            "Usage: tool deep [OPTIONS] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  leaf\n"
            "  help  Print this help, or the help of the given subcommand\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n"
            "\n"
            "Global options:\n"
            "      --name <NAME>  [env: NAME]\n");
}

TEST(Parser, LongHelpTextWrapsWithoutBreakingBrackets) {
  CommandSpec root;
  root.name = "tool";
  OptionSpec o;
  o.id = "colour";
  o.kind = ValueKind::Choice;
  o.env = "TOOL_COLOUR_SETTING_FOR_THE_TERMINAL";
  // These 86 characters and the 43 of the bracketed variable cannot share a 100-character line, so
  // the page has to wrap.
  o.help = "How the tool colours its output when it writes to a terminal, a pipe or a file on disk";
  o.choices = {{"always", {}}, {"never", {}}, {"auto", {"automatic"}}};
  root.options.push_back(o);
  const std::string help = render_help(root, {});
  std::size_t start = 0;
  // Stepping from newline to newline relies on the page ending in one. The limit of 100 leaves out
  // the newline itself.
  while (start < help.size()) {
    const std::size_t end = help.find('\n', start);
    EXPECT_LE(end - start, 100u) << help.substr(start, end - start);
    start = end + 1;
  }
  // Searching for the whole bracketed text fails if a line break falls inside it.
  EXPECT_NE(help.find("[env: TOOL_COLOUR_SETTING_FOR_THE_TERMINAL]"), std::string::npos);
  EXPECT_NE(help.find("[possible values: always, never, auto]"), std::string::npos);
  // The alias "automatic" must stay out of the page; only the main spellings are listed.
  EXPECT_EQ(help.find("automatic"), std::string::npos);
}

TEST(Matches, MissingValuesGiveTheReaderError) {
  Matches m;
  try {
    (void)m.one("prompt");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the following required argument was not provided: prompt");
    // Stops the test before the next line would dereference a null cause.
    ASSERT_NE(e.find<ArgumentReadError>(), nullptr);
    EXPECT_EQ(e.find<ArgumentReadError>()->kind, ArgumentReadError::Kind::MissingRequiredArgument);
  }
  // Unlike one, these lookups report a missing value through an empty result instead of throwing.
  EXPECT_FALSE(m.optional("x").has_value());
  EXPECT_TRUE(m.all("x").empty());
  EXPECT_EQ(m.subcommand_name(), nullptr);
}

}  // namespace
}  // namespace kelvane::cli
